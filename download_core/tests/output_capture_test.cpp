/*
 * Checks how the bytes a child prints become items in a channel. A reader for each stream splits
 * them into lines and sends each line, or an error in its place, to the one receiver; the tests
 * collect until the channel disconnects and compare what arrived. Disconnection comes only when
 * the last sender is gone, so a test has to give up its own sender before it collects to the end.
 * The later tests drive the channel alone, without a child, to fix its rules on ending,
 * interrupting and ordering.
 */
#include "download/output_capture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kadr_test/files.hpp"
#include "kadr_test/processes.hpp"

namespace download {

// GoogleTest finds these printers through the namespace of the type they print, so they have to
// stand in `download` itself and not in the unnamed namespace below.
void PrintTo(const SystemError& error, std::ostream* os) { *os << "error: " << error.text(); }
// PrintToString quotes and escapes the text, which makes a stray carriage return or trailing blank
// visible in a failure.
void PrintTo(const OutputLine& line, std::ostream* os) {
  *os << (line.stream == OutputStream::Stdout ? "stdout: " : "stderr: ")
      << testing::PrintToString(line.text);
}

namespace {

using namespace std::chrono_literals;
using kadr_test::TempDir;

// Only guards against hangs.
constexpr auto kHangGuard = 60s;

// The expected item for one line of standard output, as the tables below list it.
OutputItem out(std::string text) { return OutputLine{std::move(text), OutputStream::Stdout}; }

struct Collected {
  std::vector<OutputItem> items;
  // Stays false when the guard ran out, so a test that checks it can tell a complete collection
  // from one cut short.
  bool disconnected = false;
};

// Receives until the channel reports disconnection (or the guard runs out).
Collected collect(OutputReceiver& receiver) {
  Collected collected;
  const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
  while (std::chrono::steady_clock::now() < give_up) {
    // The short wait lets the loop look at the guard again. A time-out matches neither branch
    // below and simply leads to the next round.
    auto result = receiver.receive_for(100ms);
    if (std::holds_alternative<Disconnected>(result)) {
      collected.disconnected = true;
      break;
    }
    if (auto* item = std::get_if<OutputItem>(&result)) collected.items.push_back(std::move(*item));
  }
  return collected;
}


// Starts `/bin/sh -c script` and a reader on each of its outputs, the way the download job does.
struct Reading {
  Child child;
  OutputReceiver receiver;
};

// The child's exit is left to the caller, who may wait for it before or after collecting.
Reading start_reading(const std::string& script) {
  auto child = Child::spawn("/bin/sh", {"-c", script},
                            SpawnOptions{.stdin_mode = StdinMode::Empty,
                                         .stdout_mode = OutputMode::Pipe,
                                         .stderr_mode = OutputMode::Pipe});
  // An ASSERT macro returns without a value and cannot be used in a function that returns one, so
  // a failed start is thrown.
  if (!child) throw std::runtime_error("cannot start /bin/sh: " + child.error().text());
  auto channel = OutputChannel::create();
  // The first reader gets a copy of the sender and the second the original. No sender stays behind
  // here, so the channel disconnects once both readers have ended.
  EXPECT_TRUE(spawn_output_reader(child->take_stdout(), OutputStream::Stdout, channel.sender));
  EXPECT_TRUE(
      spawn_output_reader(child->take_stderr(), OutputStream::Stderr, std::move(channel.sender)));
  return Reading{std::move(*child), std::move(channel.receiver)};
}

// Errors are skipped silently, which is why the callers also compare the total number of items.
std::vector<std::string> texts_of(const std::vector<OutputItem>& items, OutputStream stream) {
  std::vector<std::string> texts;
  for (const auto& item : items) {
    if (const auto* line = std::get_if<OutputLine>(&item); line && line->stream == stream) {
      texts.push_back(line->text);
    }
  }
  return texts;
}

// ---- lines as printed ----

struct LinesCase {
  const char* name;
  std::string printed;  // bytes the child writes to its standard output
  // The items in order of arrival; a line that is not valid UTF-8 stands as an error at its own
  // place.
  std::vector<OutputItem> items;
};

// Keeps the raw bytes of a case out of the test's output.
void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.name; }

class LinesTest : public testing::TestWithParam<LinesCase> {};

// The bytes go through a file and cat, so the shell has no chance to interpret escapes or invalid
// sequences in them.
TEST_P(LinesTest, SplitsAndChecksEachLine) {
  TempDir dir;
  kadr_test::write_file(dir / "printed", GetParam().printed);
  auto reading = start_reading("cat \"" + (dir / "printed").string() + "\"");
  const Collected collected = collect(reading.receiver);
  EXPECT_TRUE(collected.disconnected);
  EXPECT_EQ(collected.items, GetParam().items);
  EXPECT_EQ(kadr_test::wait_guarded(reading.child), (ExitStatus{false, 0}));
}

// When a read fills the buffer, the next byte is its 8192nd and last. A two-byte sequence after
// this text is therefore cut in the middle: "\r\n" in one case, the bytes D0 96 of "Ж" in the
// other.
const std::string kFullBuffer(8191, 'x');  // one short of the reader's 8 KiB buffer

// A line feed ends a line and takes at most one carriage return before it along; nothing else is
// trimmed. Text after the last line feed is still a line, but empty output gives none. Invalid
// UTF-8 costs only its own line: one error replaces it and reading goes on. A lone D0 is the start
// of an unfinished character, and ED A0 80 encodes a surrogate, which UTF-8 forbids.
INSTANTIATE_TEST_SUITE_P(
    Printed, LinesTest,
    testing::Values(
        LinesCase{"LineFeed", "one\ntwo\n", {out("one"), out("two")}},
        LinesCase{"CarriageReturnLineFeed", "one\r\ntwo\r\n", {out("one"), out("two")}},
        LinesCase{"MixedEndings", "a\r\nb\nc\r\n", {out("a"), out("b"), out("c")}},
        LinesCase{"NoFinalLineFeed", "one\nlast", {out("one"), out("last")}},
        LinesCase{"CarriageReturnInsideStays", "50%\r60%\n", {out("50%\r60%")}},
        LinesCase{"OnlyOneCarriageReturnGoes", "a\r\r\n", {out("a\r")}},
        LinesCase{"FinalCarriageReturnWithoutLineFeedStays", "a\r", {out("a\r")}},
        LinesCase{"EmptyLines", "\n\r\n", {out(""), out("")}},
        LinesCase{"NotTrimmed", "  padded \t\n", {out("  padded \t")}},
        LinesCase{"Cyrillic", "Загрузка…\n", {out("Загрузка…")}},
        LinesCase{"InvalidUtf8BetweenValidLines",
                  "first\nbad \xff byte\nnext\n",
                  {out("first"), SystemError::invalid_utf8(), out("next")}},
        LinesCase{"TruncatedSequenceAtTheEnd", "ok\n\xd0",
                  {out("ok"), SystemError::invalid_utf8()}},
        LinesCase{"EncodedSurrogate", "\xed\xa0\x80\nafter\n",
                  {SystemError::invalid_utf8(), out("after")}},
        // The carriage return ends one read and the line feed begins the next.
        LinesCase{"LineEndingSplitAcrossReads", kFullBuffer + "\r\nnext\n",
                  {out(kFullBuffer), out("next")}},
        LinesCase{"CharacterSplitAcrossReads", kFullBuffer + "Ж\n", {out(kFullBuffer + "Ж")}},
        LinesCase{"Nothing", "", {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The line is 128 times the size of the reader's buffer, so it has to be put together from many
// reads.
TEST(OutputReaderTest, OneMebibyteLine) {
  TempDir dir;
  const std::string long_line(1024 * 1024, 'x');
  kadr_test::write_file(dir / "printed", long_line + "\nafter\n");
  auto reading = start_reading("cat \"" + (dir / "printed").string() + "\"");
  const Collected collected = collect(reading.receiver);
  EXPECT_TRUE(collected.disconnected);
  const auto lines = texts_of(collected.items, OutputStream::Stdout);
  // The indexing below needs both lines, so the test stops here if one is missing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), long_line.size());
  EXPECT_TRUE(lines[0] == long_line);  // no megabyte-long failure message
  EXPECT_EQ(lines[1], "after");
  EXPECT_EQ(collected.items.size(), 2u);
}

// Two readers feed the channel independently, so only the order within a stream is fixed. How the
// two streams interleave is left open.
TEST(OutputReaderTest, EachStreamKeepsItsOrder) {
  constexpr int kCount = 500;
  // The count in the script has to match kCount.
  auto reading = start_reading(
      "i=0; while [ $i -lt 500 ]; do echo \"out $i\"; echo \"err $i\" >&2; i=$((i+1)); done");
  const Collected collected = collect(reading.receiver);
  EXPECT_TRUE(collected.disconnected);
  EXPECT_EQ(kadr_test::wait_guarded(reading.child), (ExitStatus{false, 0}));

  std::vector<std::string> expected_out;
  std::vector<std::string> expected_err;
  for (int i = 0; i < kCount; ++i) {
    expected_out.push_back("out " + std::to_string(i));
    expected_err.push_back("err " + std::to_string(i));
  }
  EXPECT_EQ(texts_of(collected.items, OutputStream::Stdout), expected_out);
  EXPECT_EQ(texts_of(collected.items, OutputStream::Stderr), expected_err);
  EXPECT_EQ(collected.items.size(), 2u * kCount);
}

// Both outputs flooded at once while nobody receives: the readers keep draining the pipes into
// the channel, so the child finishes without waiting for the receiver, and nothing is lost.
TEST(OutputReaderTest, BothStreamsFloodedWithoutReceiving) {
  // The script repeats this number for each of its two pipelines.
  constexpr int kLines = 150000;  // about 5 MiB per stream
  // The first pipeline runs in the background so that both print at once, and `wait` keeps the
  // shell from ending before it.
  auto reading = start_reading(
      "yes 'a line on standard output, repeated' | head -n 150000 &"
      "yes 'a line on standard error, repeated' | head -n 150000 >&2; wait");
  // The wait comes before the first receive on purpose. If the channel held only a limited number
  // of items, the readers would stall, the pipes would fill up and the child would not end.
  EXPECT_EQ(kadr_test::wait_guarded(reading.child), (ExitStatus{false, 0}));

  const Collected collected = collect(reading.receiver);
  EXPECT_TRUE(collected.disconnected);
  const auto out_lines = texts_of(collected.items, OutputStream::Stdout);
  const auto err_lines = texts_of(collected.items, OutputStream::Stderr);
  EXPECT_EQ(out_lines.size(), static_cast<std::size_t>(kLines));
  EXPECT_EQ(err_lines.size(), static_cast<std::size_t>(kLines));
  EXPECT_EQ(collected.items.size(), 2u * kLines);  // and no errors
  // ASSERT stops at the first wrong line instead of reporting up to 150000 of them.
  for (const auto& line : out_lines) {
    ASSERT_EQ(line, "a line on standard output, repeated");
  }
  for (const auto& line : err_lines) {
    ASSERT_EQ(line, "a line on standard error, repeated");
  }
}

// Once the receiver is gone the reader stops at its next line and closes the pipe, so a child
// that keeps printing ends with SIGPIPE instead of blocking forever on a full pipe.
TEST(OutputReaderTest, StopsWhenTheReceiverIsGone) {
  auto child = Child::spawn("yes", {"endless"},
                            SpawnOptions{.stdin_mode = StdinMode::Empty,
                                         .stdout_mode = OutputMode::Pipe,
                                         .stderr_mode = OutputMode::Discard});
  ASSERT_TRUE(child.has_value());
  {
    // The channel lives only in this block, so the receiver goes at its end while the child is
    // still printing.
    auto channel = OutputChannel::create();
    ASSERT_TRUE(
        spawn_output_reader(child->take_stdout(), OutputStream::Stdout, std::move(channel.sender)));
    // A first line received shows that the reader was at work before the receiver goes.
    auto first = channel.receiver.receive_for(kHangGuard);
    ASSERT_TRUE(std::holds_alternative<OutputItem>(first));
    EXPECT_EQ(std::get<OutputItem>(first), out("endless"));
  }
  // The flag tells an end by signal from a normal exit, and the number is then the signal;
  // elsewhere {false, 0} stands for a normal exit with code 0.
  EXPECT_EQ(kadr_test::wait_guarded(*child), (ExitStatus{true, SIGPIPE}));
}

// ---- read failures ----

struct ReadFailureCase {
  const char* name;
  bool directory;  // a directory descriptor, otherwise no descriptor at all
  // The errno value that the reader's failed read should report.
  int error;
};

void PrintTo(const ReadFailureCase& c, std::ostream* os) { *os << c.name; }

class ReadFailureTest : public testing::TestWithParam<ReadFailureCase> {};

// A bad descriptor does not keep the reader from starting. The failure arrives through the channel
// as a single item, and the reader then ends instead of trying again.
TEST_P(ReadFailureTest, ReportsTheErrorAndEnds) {
  TempDir dir;
  UniqueFd fd;
  if (GetParam().directory) {
    // Opening a directory for reading succeeds; only the read on it fails, with EISDIR.
    fd = UniqueFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
  }
  auto channel = OutputChannel::create();
  ASSERT_TRUE(spawn_output_reader(std::move(fd), OutputStream::Stderr, std::move(channel.sender)));
  const Collected collected = collect(channel.receiver);
  EXPECT_TRUE(collected.disconnected);
  EXPECT_EQ(collected.items,
            (std::vector<OutputItem>{SystemError::from_errno(GetParam().error)}));
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ReadFailureTest,
                         testing::Values(ReadFailureCase{"Directory", true, EISDIR},
                                         ReadFailureCase{"Closed", false, EBADF}),
                         [](const auto& param_info) {
                           return std::string(param_info.param.name);
                         });

// ---- the channel ----

TEST(OutputChannelTest, DisconnectsOnlyAfterEverySenderIsGoneAndEverythingWasReceived) {
  auto channel = OutputChannel::create();
  // The optional lets the test destroy this sender at a chosen moment.
  std::optional<OutputSender> copy(channel.sender);

  // An empty channel with living senders gives a time-out, not a disconnection.
  EXPECT_TRUE(std::holds_alternative<ReceiveTimeout>(channel.receiver.receive_for(10ms)));
  EXPECT_TRUE(copy->send(out("from the copy")));
  EXPECT_TRUE(channel.sender.send(out("from the original")));
  copy.reset();
  {
    // Moving keeps the number of senders the same, so the end of this block drops the last one.
    OutputSender last = std::move(channel.sender);  // the moved-from sender counts no more
    auto first = channel.receiver.receive_for(10ms);
    ASSERT_TRUE(std::holds_alternative<OutputItem>(first));
    EXPECT_EQ(std::get<OutputItem>(first), out("from the copy"));
  }
  // The last sender is gone, but one item is still queued.
  auto queued = channel.receiver.receive_for(10ms);
  ASSERT_TRUE(std::holds_alternative<OutputItem>(queued));
  EXPECT_EQ(std::get<OutputItem>(queued), out("from the original"));
  // Asked twice because the disconnection is a lasting state, not an event that is reported once.
  EXPECT_TRUE(std::holds_alternative<Disconnected>(channel.receiver.receive_for(10ms)));
  EXPECT_TRUE(std::holds_alternative<Disconnected>(channel.receiver.receive_for(10ms)));
}

TEST(OutputChannelTest, ReceiveWakesWhenTheLastSenderGoes) {
  auto channel = OutputChannel::create();
  // The sender is moved into the thread, which then holds the only one.
  std::thread sender_thread([sender = std::move(channel.sender)]() mutable {
    std::this_thread::sleep_for(50ms);
    // The local takes the sender out of the closure, so it goes when the body ends, about 50 ms
    // after the start.
    OutputSender dropped = std::move(sender);
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(std::holds_alternative<Disconnected>(channel.receiver.receive_for(kHangGuard)));
  // Without the wake-up the receive would only end with its time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kHangGuard / 2);
  sender_thread.join();
}

TEST(OutputChannelTest, AnInterruptEndsTheWaitingReceiveOnce) {
  auto channel = OutputChannel::create();
  const auto interrupt = channel.receiver.interrupter();
  std::thread interrupter([&interrupt] {
    std::this_thread::sleep_for(50ms);
    interrupt();
  });
  const auto started = std::chrono::steady_clock::now();
  // An interrupted receive looks like one that timed out, so only the elapsed time below tells the
  // two apart.
  EXPECT_TRUE(std::holds_alternative<ReceiveTimeout>(channel.receiver.receive_for(kHangGuard)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kHangGuard / 2);
  interrupter.join();

  // Queued items still come first, and the interrupt does not outlive the receive it ended.
  ASSERT_TRUE(channel.sender.send(out("line")));
  EXPECT_TRUE(std::holds_alternative<OutputItem>(channel.receiver.receive_for(0ms)));
  EXPECT_TRUE(std::holds_alternative<ReceiveTimeout>(channel.receiver.receive_for(10ms)));
}

TEST(OutputChannelTest, SendFailsOnceTheReceiverIsGone) {
  auto channel = OutputChannel::create();
  std::optional<OutputReceiver> receiver(std::move(channel.receiver));
  // Success means that the item was queued; nobody has to receive it.
  EXPECT_TRUE(channel.sender.send(out("kept")));
  receiver.reset();
  EXPECT_FALSE(channel.sender.send(out("dropped")));
  // A copy made after the receiver has gone belongs to the same closed channel and fails as well.
  OutputSender copy(channel.sender);
  EXPECT_FALSE(copy.send(SystemError::invalid_utf8()));
}

TEST(OutputChannelTest, ReplacingTheReceiverClosesItsOldChannel) {
  auto first = OutputChannel::create();
  auto second = OutputChannel::create();
  // The assignment gives up the receiver's old channel, so the first sender has no receiver left,
  // while the second sender now feeds `first.receiver`.
  first.receiver = std::move(second.receiver);
  EXPECT_FALSE(first.sender.send(out("to nobody")));
  EXPECT_TRUE(second.sender.send(out("to the new owner")));
  auto received = first.receiver.receive_for(10ms);
  ASSERT_TRUE(std::holds_alternative<OutputItem>(received));
  EXPECT_EQ(std::get<OutputItem>(received), out("to the new owner"));
}

TEST(OutputChannelTest, ConcurrentSendersKeepTheirOwnOrder) {
  constexpr int kSenders = 4;
  constexpr int kItems = 10000;
  auto channel = OutputChannel::create();
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    // Each thread owns a copy made before it starts, so dropping the original below cannot end the
    // channel early.
    threads.emplace_back([s, sender = OutputSender(channel.sender)]() mutable {
      for (int i = 0; i < kItems; ++i) {
        EXPECT_TRUE(sender.send(out(std::to_string(s) + " " + std::to_string(i))));
      }
    });
  }
  { OutputSender gone = std::move(channel.sender); }

  // The original sender is gone by now, so the channel disconnects when the last of the four
  // threads gives up its copy. With the original still alive, this would run until the hang guard.
  const Collected collected = collect(channel.receiver);
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(collected.disconnected);
  ASSERT_EQ(collected.items.size(), static_cast<std::size_t>(kSenders * kItems));
  // Holds the number expected next from each sender. An item "2 17" is right only when next[2] is
  // 17, so a lost, repeated or swapped item shows at once, while the senders may mix freely.
  std::vector<int> next(kSenders, 0);
  for (const auto& item : collected.items) {
    const auto& text = std::get<OutputLine>(item).text;
    const int s = std::stoi(text.substr(0, text.find(' ')));
    const int i = std::stoi(text.substr(text.find(' ') + 1));
    ASSERT_EQ(i, next[static_cast<std::size_t>(s)]) << "sender " << s;
    ++next[static_cast<std::size_t>(s)];
  }
}

}  // namespace
}  // namespace download
