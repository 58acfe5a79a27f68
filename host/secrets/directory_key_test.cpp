/*
 * Tests key files in a fresh temporary directory made per test by the fixture and removed
 * afterwards with everything in it. The tests cover a created key's mode and size, and the refusal
 * to overwrite it. They check the order of keys in a loaded keyring, and the refusal, warning or
 * acceptance for each file mode. They also cover refusals for wrong sizes, missing files,
 * directories and duplicate keys. The last test checks the core-dump and lock flags the kernel
 * reports in /proc/self/smaps for LockedBytes memory.
 */
#include "host/secrets/directory_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/secrets/secret_file.h"

namespace wistra::secrets {
namespace {

class DirectoryKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in this array in place, so dir_ is copied only after it
    // succeeds.
    char dir[] = "/tmp/wistra-keys-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Uses EXPECT rather than ASSERT, because a helper returning a value cannot use ASSERT. A failed
  // creation therefore yields an empty id and the test goes on.
  std::string NewKey(const std::string& name) {
    std::string id, error;
    EXPECT_TRUE(MakeDirectoryKey(Path(name), &id, &error)) << error;
    return id;
  }
  // Reads the whole file as bytes, used to prove a refused MakeDirectoryKey left it unchanged.
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
};

TEST_F(DirectoryKeyTest, MakesAPrivateKeyOnceAndReadsItBack) {
  const std::string id = NewKey("a.key");
  struct stat st {};
  ASSERT_EQ(stat(Path("a.key").c_str(), &st), 0);
  // The 07777 mask drops the file-type bits, so exactly 0600 must remain whatever the umask.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(kKeySize));

  const std::string before = Contents(Path("a.key"));
  std::string again, error;
  EXPECT_FALSE(MakeDirectoryKey(Path("a.key"), &again, &error));
  EXPECT_NE(error.find(Path("a.key")), std::string::npos) << error;
  EXPECT_NE(error.find("already exists"), std::string::npos) << error;
  EXPECT_EQ(Contents(Path("a.key")), before) << "an existing key is never overwritten";

  const std::string other = NewKey("b.key");
  EXPECT_NE(other, id);
  std::vector<std::string> warnings;
  // b.key is listed first, so its id must seal, and KeyIds must follow the order of the paths
  // rather than the order of creation.
  const auto ring = LoadKeyring({Path("b.key"), Path("a.key")}, &warnings, &error);
  ASSERT_NE(ring, nullptr) << error;
  EXPECT_EQ(ring->SealingKeyId(), other);
  EXPECT_EQ(ring->KeyIds(), (std::vector<std::string>{other, id}));
}

// Each case changes the mode of one key file and loads it. Only group bits, as in 0640 or 0620,
// draw a warning; any bit for other users refuses the file.
TEST_F(DirectoryKeyTest, EachFileModeIsRefusedWarnedOrTaken) {
  struct Case {
    mode_t mode;
    bool refused;
    const char* says;  // in the refusal or the warning; empty: neither
  };
  const Case cases[] = {
      {0600, false, ""},
      {0400, false, ""},
      {0640, false, "has mode 0640: its group may read it"},
      {0620, false, "has mode 0620: its group may write it"},
      {0644, true, "has mode 0644: other users may read it"},
      {0604, true, "has mode 0604: other users may read it"},
      {0602, true, "has mode 0602: other users may write it"},
      {0666, true, "has mode 0666: other users may read it"},
  };
  const std::string path = Path("k.key");
  NewKey("k.key");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    std::vector<std::string> warnings;
    std::string error;
    const auto ring = LoadKeyring({path}, &warnings, &error);
    EXPECT_EQ(ring == nullptr, c.refused) << error;
    // Memory-lock warnings may join in on a host with a low limit.
    std::string said = c.refused ? error : "";
    for (const auto& w : warnings) {
      if (w.find("has mode") != std::string::npos) said += w;
    }
    // An empty `says` means the load neither refused the file nor warned about its mode.
    if (*c.says == '\0') {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find(c.says), std::string::npos) << said;
      EXPECT_NE(said.find(path), std::string::npos) << said;
    }
    // The same verdict for the other secret files, by path.
    const FileVerdict verdict = JudgeSecretPath(path, "the TLS private key");
    EXPECT_EQ(!verdict.ok(), c.refused);
    EXPECT_EQ(!verdict.warning.empty(), !c.refused && *c.says != '\0');
  }
}

TEST_F(DirectoryKeyTest, RefusesWhatIsNoKeyNamingTheFile) {
  // Files written by ofstream get the umask's mode. chmod to 0600 leaves the size as the only
  // fault.
  std::ofstream(Path("short.key")) << std::string(31, 'k');
  std::ofstream(Path("long.key")) << std::string(33, 'k');
  chmod(Path("short.key").c_str(), 0600);
  chmod(Path("long.key").c_str(), 0600);
  NewKey("a.key");
  // Through the symlink the same bytes load twice with the same id. Keyring::Add then refuses the
  // second and names the first file as origin.
  ASSERT_EQ(symlink(Path("a.key").c_str(), Path("same.key").c_str()), 0);
  const struct {
    std::vector<std::string> paths;
    std::string says;
  } cases[] = {
      {{Path("short.key")}, Path("short.key") + " must hold exactly 32 bytes, it holds 31"},
      {{Path("long.key")}, Path("long.key") + " must hold exactly 32 bytes, it holds 33"},
      {{Path("missing.key")}, Path("missing.key") + ": cannot open it: No such file or directory"},
      {{dir_}, dir_ + " is not a regular file"},
      {{Path("a.key"), Path("same.key")}, "is already given (" + Path("a.key") + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> warnings;
    std::string error;
    EXPECT_EQ(LoadKeyring(c.paths, &warnings, &error), nullptr);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

#if defined(__has_feature)
// Detects clang's address and thread sanitizers through __has_feature, for builds where the
// __SANITIZE_* macros are not defined.
#define WISTRA_CLANG_SANITIZER (__has_feature(address_sanitizer) || __has_feature(thread_sanitizer))
#else
#define WISTRA_CLANG_SANITIZER 0
#endif

// The kernel's own account of the mapping: "dd" is left out of core dumps,
// "lo" locked.
std::string VmFlagsOf(const void* p) {
  // Each mapping's header line "from-to ..." sets whether p lies inside that range. The first
  // VmFlags line after a matching header is returned, or an empty string if none is found.
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  const auto address = reinterpret_cast<unsigned long>(p);
  while (std::getline(smaps, line)) {
    unsigned long from = 0, to = 0;
    // A header's first '-' comes before any ':'. The check keeps other lines that happen to parse
    // as two hex numbers from resetting `inside`.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 && line.find(':') > line.find('-')) {
      inside = from <= address && address < to;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return {};
}

TEST(LockedBytes, KeepsKeysOutOfCoreDumpsAndLockedWhenTheLimitAllows) {
  LockedBytes key(kKeySize);
  const std::string flags = VmFlagsOf(key.data());
  // An empty result means no mapping held the key's address.
  ASSERT_FALSE(flags.empty());
  EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
  // The sanitizers make mlock a no-op that reports success.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !WISTRA_CLANG_SANITIZER
  if (key.warning().empty()) {
    EXPECT_NE(flags.find(" lo"), std::string::npos) << flags;
  }
#endif
  // The moved-from object must hold no memory.
  LockedBytes moved = std::move(key);
  EXPECT_EQ(key.data(), nullptr);
  EXPECT_EQ(moved.size(), kKeySize);
}

}  // namespace
}  // namespace wistra::secrets
