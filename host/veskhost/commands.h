// veskhost's subcommands, one file each. Each Add* adds its subcommand and
// that subcommand's options to the program's parser.
#pragma once
#include "host/veskhost/cli.h"

namespace veskhost {

Command AddLogin(CLI::App& app);          // login.cpp
Command AddUser(CLI::App& app);           // user.cpp
Command AddGaltHash(CLI::App& app);       // galt_hash.cpp
Command AddBrokerEncrypt(CLI::App& app);  // broker_encrypt.cpp
Command AddDemo(CLI::App& app);           // demo.cpp
Command AddHash(CLI::App& app);           // hash.cpp
Command AddServe(CLI::App& app);          // serve.cpp
Command AddTlsInit(CLI::App& app);        // tls_init.cpp
Command AddLoad(CLI::App& app);           // load.cpp
Command AddDirectoryKey(CLI::App& app);   // directory_key.cpp
Command AddDirectory(CLI::App& app);      // directory.cpp

}  // namespace veskhost
