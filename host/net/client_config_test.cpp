// The client configuration: what a workstation's file may say, and the error
// an operator reads (it names the line) when it says something else.
#include "host/net/client_config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "host/net/testing/temp_dir.h"

namespace vesk::net {
namespace {

using namespace std::chrono_literals;

// Covers leading spaces and a tab between keyword and value, a comment after a value, a blank
// line, a bracketed IPv6 address kept as written, and a fractional time-out: 0.25 s becomes 250
// ms.
TEST(ClientConfig, AFullFileGivesEveryValue) {
  const std::string text =
      "# two hosts, the first preferred\n"
      "server 10.0.0.5:7466\n"
      "  server\t[::1]:7466   # a comment after a value\n"
      "\n"
      "ca /etc/wistra/ca.pem\n"
      "server-name hosts.example\n"
      "cert /etc/wistra/ws.pem\n"
      "key /etc/wistra/ws.key\n"
      "connect-timeout 0.25\n"
      "timeout 12\n"
      "state-file /tmp/wistra.state\n";
  ClientConfig c;
  std::string error;
  ASSERT_TRUE(ParseClientConfig(text, "client.conf", &c, &error)) << error;
  EXPECT_EQ(c.servers, (std::vector<std::string>{"10.0.0.5:7466", "[::1]:7466"}));
  EXPECT_EQ(c.ca, "/etc/wistra/ca.pem");
  EXPECT_EQ(c.serverName, "hosts.example");
  EXPECT_EQ(c.cert, "/etc/wistra/ws.pem");
  EXPECT_EQ(c.key, "/etc/wistra/ws.key");
  EXPECT_EQ(c.connectTimeout, 250ms);
  EXPECT_EQ(c.timeout, 12s);
  EXPECT_EQ(c.stateFile, "/tmp/wistra.state");
}

// Only server and ca are required; every other field keeps ClientConfig's member default.
TEST(ClientConfig, DefaultsHoldForWhatTheFileLeavesOut) {
  ClientConfig c;
  std::string error;
  ASSERT_TRUE(ParseClientConfig("server h:1\nca ca.pem\n", "f", &c, &error)) << error;
  EXPECT_EQ(c.connectTimeout, 5s);
  EXPECT_EQ(c.timeout, 30s);
  EXPECT_EQ(c.stateFile, kDefaultClientStateFile);
  EXPECT_TRUE(c.cert.empty() && c.key.empty() && c.serverName.empty());
}

// Each case checks the exact message, and that out is left unchanged.
TEST(ClientConfig, EveryErrorNamesTheFileAndTheLine) {
  const std::string ok = "server h:1\nca ca.pem\n";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {ok + "servers h:2\n", "f:3: unknown keyword \"servers\""},
      {ok + "Server h:2\n", "f:3: unknown keyword \"Server\""},
      {"server\nca x\n", "f:1: server needs a value"},
      {"server h\nca x\n", "f:1: server: not HOST:PORT: \"h\""},
      {"server h:99999\nca x\n", "f:1: server: not HOST:PORT with a port from 0 to 65535: \"h:99999\""},
      {"server h:0\nca x\n", "f:1: server: port 0 names no server host"},
      {"server h:1 h:2\nca x\n", "f:1: server: one value only, without spaces"},
      {ok + "ca other.pem\n", "f:3: ca given again (first on line 2)"},
      {ok + "connect-timeout 0\n", "f:3: connect-timeout: not a number of seconds above 0 and at most 3600: \"0\""},
      {ok + "connect-timeout -1\n", "f:3: connect-timeout: not a number of seconds above 0 and at most 3600: \"-1\""},
      {ok + "timeout 3601\n", "f:3: timeout: not a number of seconds above 0 and at most 3600: \"3601\""},
      {ok + "timeout 5s\n", "f:3: timeout: not a number of seconds above 0 and at most 3600: \"5s\""},
      {ok + "timeout nan\n", "f:3: timeout: not a number of seconds above 0 and at most 3600: \"nan\""},
      {ok + "server-name a b\n", "f:3: server-name: one value only, without spaces"},
      {ok + std::string("ca x\0y\n", 7), "f:3: a zero byte"},
      {"ca ca.pem\n", "f: no server line: a workstation needs at least one server host"},
      {"server h:1\n", "f: no ca line: the server hosts are always verified"},
      {ok + "cert ws.pem\n", "f: cert and key go together: give both or neither"},
      {ok + "key ws.key\n", "f: cert and key go together: give both or neither"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ClientConfig out;
    // A marker that no case writes, so any assignment to out would show.
    out.ca = "untouched";
    std::string error;
    EXPECT_FALSE(ParseClientConfig(c.text, "f", &out, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(out.ca, "untouched") << "a file with an error changes nothing";
  }
}

// Each way ReadClientConfig refuses: an open failure with the strerror text, a directory, 70000
// bytes against the 65536-byte limit, and a parse error, which names the file by its full path.
TEST(ClientConfig, AFileThatCannotBeReadIsNamedWithTheReason) {
  testing::TempDir dir;
  ClientConfig c;
  std::string error;
  EXPECT_FALSE(ReadClientConfig(dir / "missing.conf", &c, &error));
  EXPECT_EQ(error, "cannot read " + (dir / "missing.conf") + ": No such file or directory");
  EXPECT_FALSE(ReadClientConfig(dir.path(), &c, &error));
  EXPECT_EQ(error, "cannot read " + dir.path() + ": not a regular file");
  // Only comment characters, so the error can only come from the size check, which runs before any
  // parsing.
  std::ofstream(dir / "big.conf") << std::string(70000, '#');
  EXPECT_FALSE(ReadClientConfig(dir / "big.conf", &c, &error));
  EXPECT_NE(error.find("not a client configuration"), std::string::npos) << error;
  std::ofstream(dir / "bad.conf") << "server h:1\nca x\nbogus 1\n";
  EXPECT_FALSE(ReadClientConfig(dir / "bad.conf", &c, &error));
  EXPECT_EQ(error, (dir / "bad.conf") + ":3: unknown keyword \"bogus\"");
}

}  // namespace
}  // namespace vesk::net
