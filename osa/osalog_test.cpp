/*
 * Tests the trace log through its C entry points with the wall clock pinned by a test hook, so
 * every expected line is a known stamp, a space, the ident and the message. The fixture points the
 * clock at FixedClock before each test and clears the hook after it. TraceTo writes a
 * configuration that switches tracing on and names the file, and Log reads that file back. Table
 * tests empty the file before each case, so each check sees exactly one line. The state read
 * through osa:: is the module-wide log state, and a last test covers the alert writer.
 */
#include "osa/osalog.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "osa/osaalrt.h"
#include "osa/osactx.h"
#include "osa/osatest_support.h"

namespace {

// Seconds the pinned clock reports; SetUp puts it back to 0 and the stamp test steps it through
// its cases.
std::int64_t fixedSeconds = 0;
// The microseconds stay one short of a full second, and the expected stamps show whole seconds
// only, so the fraction never moves a stamp to the next second.
void FixedClock(std::int64_t* seconds, std::int64_t* micros) {
  *seconds = fixedSeconds;
  *micros = 999999;
}

// The stamp for second 0 as the log writes it, with the day of the month padded to two places by a
// space.
constexpr const char* kEpoch = "Thu Jan  1 00:00:00 1970";

class OsaLog : public ::testing::Test {
 protected:
  void SetUp() override {
    fixedSeconds = 0;
    osa::test::SetWallClock(&FixedClock);
  }
  void TearDown() override { osa::test::SetWallClock(nullptr); }

  // Tracing on, messages to t.log in the test's folder.
  void TraceTo(const std::string& file) { env.Config("Trace:b:1:01\nTraceFile:s:0:" + file + "\n"); }
  std::string Log() const { return env.dir.Read("t.log"); }

  osa::test::ConfigEnv env;
};

// One message per case; a conversion that took the wrong value slot would also spoil the text of
// the directive after it.
TEST_F(OsaLog, FormatsOneValueSlotPerConversion) {
  TraceTo(env.dir.File("t.log"));
  const std::string zeros24(24, '0'), zeros25(25, '0');
  const std::string exact27 = "%" + zeros24 + "5d|\n";  // 27 characters from % to d
  // One more zero flag makes 28 characters from % to d: that directive prints nothing but still
  // takes the 42, so %s gets "z".
  const std::string over27 = "%" + zeros25 + "5d|%s\n";
  struct Case {
    const char* label;
    std::function<void()> log;
    std::string message;
  };
  // %hhd narrows 300 to 44 (300 - 256) and %hu narrows 0x12345 to 0x2345, which is 9029; in "%nd"
  // the 5 still comes out as for %d, and in "%*d" the 7 goes to d, not to the width.
  const Case cases[] = {
      {"percent sign", [] { OSA_syslog(0, "a%%b\n"); }, "a%b\n"},
      {"lone percent at the end", [] { OSA_syslog(0, "50%"); }, "50"},
      {"long modifier", [] { OSA_syslog(0, "%ld\n", 42); }, "42\n"},
      {"field width", [] { OSA_syslog(0, "%5s|\n", "ab"); }, "   ab|\n"},
      {"character", [] { OSA_syslog(0, "%c\n", 65); }, "A\n"},
      {"flags and precision", [] { OSA_syslog(0, "%-4d|%04x|%.2s\n", 7, 255, "abcdef"); }, "7   |00ff|ab\n"},
      {"every integer conversion",
       [] { OSA_syslog(0, "%d %u %x %X %o %i\n", -1, 0xFFFFFFFFu, 0xab, 0xab, 8, 3); },
       "-1 4294967295 ab AB 10 3\n"},
      {"char-sized", [] { OSA_syslog(0, "%hhd %hu\n", 300, 0x12345); }, "44 9029\n"},
      {"n is never handed on", [] { OSA_syslog(0, "%nd|\n", 5); }, "5|\n"},
      {"star takes no second slot", [] { OSA_syslog(0, "%*d|%s\n", 7, "next"); }, "7|next\n"},
      {"null text", [] { OSA_syslog(0, "%s|%s\n", "x", static_cast<const char*>(nullptr)); }, "x|(null)\n"},
      {"27-character directive", [&] { OSA_syslog(0, exact27.c_str(), 42); }, "00042|\n"},
      {"over-long directive keeps its slot", [&] { OSA_syslog(0, over27.c_str(), 42, "z"); }, "|z\n"},
      {"unfinished directive ends the message", [] { OSA_syslog(0, "abc%-5"); }, "abc"},
      {"plain text", [] { OSA_syslog(0, "plain\n"); }, "plain\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Emptying the file first leaves only the line under test.
    env.dir.Write("t.log", "");
    c.log();
    // The implicit opening uses the ident OSA/TARN:, which is written straight after the stamp and
    // a space.
    EXPECT_EQ(Log(), std::string(kEpoch) + " OSA/TARN:" + c.message);
  }
}

TEST_F(OsaLog, TimeStampIsUtcInTheStandardForm) {
  TraceTo(env.dir.File("t.log"));
  // Second 0, a day in a leap year, and 2147483647, the largest signed 32-bit count, all formatted
  // in UTC.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, kEpoch},
      {951786061, "Tue Feb 29 01:01:01 2000"},
      {2147483647, "Tue Jan 19 03:14:07 2038"},
  };
  for (const auto& [seconds, stamp] : cases) {
    SCOPED_TRACE(stamp);
    env.dir.Write("t.log", "");
    fixedSeconds = seconds;
    EXPECT_EQ(OSA_syslog(0, "OSA_cfg_Init\n"), 0);
    EXPECT_EQ(Log(), std::string(stamp) + " OSA/TARN:OSA_cfg_Init\n");
  }
}

TEST_F(OsaLog, WithoutTraceNothingIsWritten) {
  env.Config("TraceFile:s:0:" + env.dir.File("t.log") + "\n");
  EXPECT_EQ(OSA_syslog(0, "x\n"), 0);
  EXPECT_EQ(osa::OSA_SyslogInitialized, 1);  // open nevertheless
  // Neither the configured file nor the default tarn.log is created while tracing is off.
  EXPECT_FALSE(env.dir.Exists("t.log"));
  EXPECT_FALSE(env.dir.Exists("tarn.log"));
}

TEST_F(OsaLog, NullFormatDoesNotOpenTheLog) {
  TraceTo(env.dir.File("t.log"));
  // A null format returns 0 before any opening, so the open count stays 0.
  EXPECT_EQ(OSA_syslog(0, nullptr), 0);
  EXPECT_EQ(osa::OSA_SyslogInitialized, 0);
}

TEST_F(OsaLog, WithoutTraceFileTheDefaultFileIsUsed) {
  env.Config("Trace:b:1:01\n");
  EXPECT_EQ(OSA_syslog(0, "one\n"), 0);
  EXPECT_EQ(OSA_syslog(0, "two\n"), 0);
  EXPECT_EQ(env.dir.Read("tarn.log"),
            std::string(kEpoch) + " OSA/TARN:one\n" + kEpoch + " OSA/TARN:two\n");
}

TEST_F(OsaLog, TraceFileName) {
  struct Case {
    const char* label;
    std::string traceFile;  // the TraceFile line, or empty for none
    std::string want;
  };
  // A name longer than the 128-byte buffer falls back to the default file, and the binary form
  // stops after as many bytes as its length gives.
  const Case cases[] = {
      {"string", "TraceFile:s:0:/tmp/a.log\n", "/tmp/a.log"},
      {"absent", "", env.DefaultLog()},
      {"too long for the buffer", "TraceFile:s:0:/" + std::string(140, 'p') + "\n", env.DefaultLog()},
      {"binary ends after its bytes", "TraceFile:b:3:2f:61:62\n", "/ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The failed or short lookups leave other bytes in the name buffer first.
    env.Config("Trace:s:0:" + std::string(100, 'x') + "\n" + c.traceFile);
    // Each case opens and closes again, so each opening reads that case's configuration afresh.
    ASSERT_EQ(OSA_openlog("OSA/TARN:", 0, 0), 0);
    EXPECT_EQ(std::string(osa::OSA_TraceFileName), c.want);
    ASSERT_EQ(OSA_closelog(), 0);
  }
}

TEST_F(OsaLog, NullIdentIsWrittenAsColon) {
  TraceTo(env.dir.File("t.log"));
  // The null ident is stored as it is, and the expected line shows it written as a colon.
  ASSERT_EQ(OSA_openlog(nullptr, 0, 0), 0);
  EXPECT_EQ(OSA_syslog(0, "m\n"), 0);
  EXPECT_EQ(Log(), std::string(kEpoch) + " :m\n");
}

TEST_F(OsaLog, OpenAndCloseCount) {
  TraceTo(env.dir.File("t.log"));
  // Closing a log that was never opened is refused with -1.
  EXPECT_EQ(OSA_closelog(), -1);
  EXPECT_EQ(OSA_openlog("id", 1, 0), -1);
  EXPECT_EQ(OSA_openlog("id", 0, 1), -1);
  // Refused openings do not count, so the log is still closed.
  EXPECT_EQ(osa::OSA_SyslogInitialized, 0);

  EXPECT_EQ(OSA_openlog("id:", 0, 0), 0);
  EXPECT_TRUE((osa::OSA_TraceEnabled != 0));
  EXPECT_EQ(OSA_openlog("id:", 0, 0), 0);
  EXPECT_FALSE((osa::OSA_TraceEnabled != 0));  // a nested opening turns tracing off
  EXPECT_EQ(OSA_closelog(), 0);
  // The first close only counts down: the log stays open with the ident cleared, and the message
  // is dropped because tracing is off.
  EXPECT_EQ(osa::OSA_SyslogInitialized, 1);
  EXPECT_EQ(osa::OSA_TraceIdent, nullptr);
  EXPECT_EQ(OSA_syslog(0, "dropped\n"), 0);
  EXPECT_FALSE(env.dir.Exists("t.log"));

  EXPECT_EQ(OSA_closelog(), 0);
  EXPECT_EQ(osa::OSA_SyslogInitialized, 0);
  // The next message opens the log again and reads the configuration afresh.
  EXPECT_EQ(OSA_syslog(0, "again\n"), 0);
  EXPECT_EQ(osa::OSA_SyslogInitialized, 1);
  EXPECT_EQ(Log(), std::string(kEpoch) + " OSA/TARN:again\n");
}

TEST_F(OsaLog, SwitchesAreReadWhenTheLogOpens) {
  TraceTo(env.dir.File("t.log"));
  ASSERT_EQ(OSA_syslog(0, "on\n"), 0);
  // Emptying the configuration while the log is open changes nothing, since the switches were read
  // when it opened.
  env.Config("");
  EXPECT_EQ(OSA_syslog(0, "still on\n"), 0);
  ASSERT_EQ(OSA_closelog(), 0);
  // The close brought the count to 0, so this message reopens the log with the empty configuration
  // and tracing off, and nothing is written.
  EXPECT_EQ(OSA_syslog(0, "off now\n"), 0);
  EXPECT_EQ(Log(), std::string(kEpoch) + " OSA/TARN:on\n" + kEpoch + " OSA/TARN:still on\n");
}

TEST_F(OsaLog, FileInAMissingFolderDropsMessages) {
  // The folder does not exist and is not created, so the message is dropped while the call still
  // returns 0.
  TraceTo(env.dir.File("missing/t.log"));
  EXPECT_EQ(OSA_syslog(0, "x\n"), 0);
  EXPECT_FALSE(env.dir.Exists("missing"));
  // The mutex was released: the next message does not hang.
  EXPECT_EQ(OSA_syslog(0, "y\n"), 0);
}

TEST_F(OsaLog, ConcurrentMessagesDoNotInterleave) {
  TraceTo(env.dir.File("t.log"));
  ASSERT_EQ(OSA_openlog("OSA/TARN:", 0, 0), 0);  // the first message must not race the opening
  constexpr int kLines = 200;
  auto work = [](const char* word) {
    // Three words per line, so a line torn between the threads would mix words from both.
    for (int i = 0; i < kLines; ++i) OSA_syslog(0, "%s %s %s\n", word, word, word);
  };
  std::thread a(work, "aaaaaaaaaaaaaaaaaaaaaaaa"), b(work, "bbbbbbbbbbbbbbbbbbbbbbbb");
  a.join();
  b.join();
  const std::string prefix = std::string(kEpoch) + " OSA/TARN:";
  std::istringstream in(Log());
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    const std::string a3 = prefix + "aaaaaaaaaaaaaaaaaaaaaaaa aaaaaaaaaaaaaaaaaaaaaaaa aaaaaaaaaaaaaaaaaaaaaaaa";
    const std::string b3 = prefix + "bbbbbbbbbbbbbbbbbbbbbbbb bbbbbbbbbbbbbbbbbbbbbbbb bbbbbbbbbbbbbbbbbbbbbbbb";
    // Every line must be one thread's whole line; a merged or torn line fails here.
    ASSERT_TRUE(line == a3 || line == b3) << line;
  }
  // 200 lines from each thread, with none lost.
  EXPECT_EQ(lines, 2 * kLines);
}

TEST(OsaAlert, WritesTheMessageToStandardOutput) {
  ::testing::internal::CaptureStdout();
  // The three numeric arguments do not show in the output; only the text and a newline do.
  EXPECT_EQ(OSA_WriteAlertMessage(1, 2, 3, "hello"), 0);
  // Flushing before the capture ends moves any buffered output into it.
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "hello\n");
}

}  // namespace
