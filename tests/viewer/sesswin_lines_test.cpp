// The job, command and event lines between the main window and a session-window child.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "viewer/sesswin_lines.hpp"

namespace {

using namespace app_sesswin;

// Covers the line protocol in two layers. First come the pure functions that write and parse a
// job, a command or an event, checked by exact text, by round trips and by tables of lines to
// accept or refuse. Then the readers run on real pipes: LineReader cuts the bytes into lines, and
// read_events and read_commands parse them and pass the results into a channel. The channel closes
// when its reader returns, which is how the tests tell an ended reader from a silent one.
TEST(JobLine, WrittenCompactInDeclaredOrderAndReadBack) {
  Job j{"123456789", "pa\"ss", "", "", "de"};
  EXPECT_EQ(job_line(j), "{\"id\":\"123456789\",\"password\":\"pa\\\"ss\",\"ticket\":\"\",\"token\":\"\",\"lang\":\"de\"}\n");
  EXPECT_EQ(parse_job(job_line(j)), j);
  Job umlaut{"1", "Grüße", "", "", "en"};
  EXPECT_EQ(parse_job(job_line(umlaut)), umlaut);
}

TEST(JobLine, ReadingRules) {
  // Separators are stripped from the ID and unknown keys are ignored. A missing ID, a wrong type,
  // a repeated key or trailing text refuses the whole line; there is no half-filled job.
  struct Case {
    const char* line;
    std::optional<Job> want;
  } cases[] = {
      {R"({"id":"123 456-789"})", Job{"123456789", "", "", "", ""}},
      {R"({"id":"1","password":"p","ticket":"t","token":"k","lang":"en","extra":5})", Job{"1", "p", "t", "k", "en"}},
      {R"({"password":"p","ticket":"t","token":"k","lang":"en"})", std::nullopt},  // no id
      {R"({"id":"abc"})", std::nullopt},                                           // no digits
      {R"({"id":"1","id":"2"})", std::nullopt},                                    // duplicate key
      {R"({"id":1})", std::nullopt},                                               // not a string
      {R"({"id":"1","password":null})", std::nullopt},
      {R"(["id","1"])", std::nullopt},
      {R"({"id":"1"} x)", std::nullopt},
      {"", std::nullopt},
      {"{\"id\":\"1\xff\"}", std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(parse_job(c.line), c.want) << c.line;
}

TEST(JobLine, LogFormNeverShowsASecret) {
  // The quote in the ID shows that the log form escapes it. The secrets share the word searched
  // for below.
  Job j{"12\"3", "geheim", "", "token-geheim", "de"};
  EXPECT_EQ(job_log_form(j), "Job { id: \"12\\\"3\", auth: \"password\" }");
  // With both a password and a ticket present, the ticket is the one named.
  j.ticket = "ticket-geheim";
  std::string log = job_log_form(j);
  EXPECT_EQ(log, "Job { id: \"12\\\"3\", auth: \"ticket\" }");
  EXPECT_EQ(log.find("geheim"), std::string::npos);
}

TEST(CommandLine, OnlyTheTwoWordsTrimmed) {
  EXPECT_EQ(parse_command("  focus \r\n"), WindowCommand::Focus);
  EXPECT_EQ(parse_command("close\n"), WindowCommand::Close);
  // The words are case-sensitive and must stand alone on the line.
  for (const char* other : {"Focus", "focus now", "", "clos", "close close"})
    EXPECT_EQ(parse_command(other), std::nullopt) << other;
}

TEST(EventLine, WrittenFormsAndRoundTrip) {
  EXPECT_EQ(event_line(ev::Hwnd{-5}), "ODSESS {\"ev\":\"hwnd\",\"v\":-5}\n");
  EXPECT_EQ(event_line(ev::Live{}), "ODSESS {\"ev\":\"live\"}\n");
  // Quotes and backslashes are escaped so that the text cannot end the JSON string early.
  EXPECT_EQ(event_line(ev::Notice{"a \"b\" \\ c"}), "ODSESS {\"ev\":\"notice\",\"v\":\"a \\\"b\\\" \\\\ c\"}\n");
  EXPECT_EQ(event_line(ev::TicketRefused{}), "ODSESS {\"ev\":\"ticket_refused\"}\n");
  EXPECT_EQ(event_line(ev::Ended{"Schließen"}), "ODSESS {\"ev\":\"ended\",\"v\":\"Schließen\"}\n");
  EXPECT_EQ(event_line(ev::ShowDevices{}), "ODSESS {\"ev\":\"devices\"}\n");
  // Includes the lowest 64-bit number and an empty text, which must come back as such and not as
  // missing.
  for (const Event& e : {Event{ev::Hwnd{INT64_MIN}}, Event{ev::Live{}}, Event{ev::Notice{"n"}},
                         Event{ev::Failed{"falsches Passwort"}}, Event{ev::TicketRefused{}}, Event{ev::Ended{""}},
                         Event{ev::ShowDevices{}}}) {
    std::string line = event_line(e);
    // The parser is given the line without its newline here.
    line.pop_back();
    EXPECT_EQ(parse_event_line(line), e) << line;
  }
}

TEST(EventLine, ReadingRules) {
  // Key order is free, and blanks around the object are accepted, but at least one must follow the
  // prefix. For events without a value, `v` may be null and nothing else. A window number must be
  // a whole number within 64 signed bits, so 9223372036854775807 passes and one more does not.
  struct Case {
    const char* line;
    std::optional<Event> want;
  } cases[] = {
      {R"(ODSESS {"v":null,"ev":"live"})", ev::Live{}},
      {R"(ODSESS {"ev":"live","v":null})", ev::Live{}},
      {R"(ODSESS {"ev":"live","v":1})", std::nullopt},
      {R"(ODSESS {"v":null,"ev":"devices"})", ev::ShowDevices{}},
      {R"(ODSESS {"ev":"devices","v":"x"})", std::nullopt},
      {R"(ODSESS   {"ev":"ticket_refused","x":[1]}  )", ev::TicketRefused{}},
      {R"(ODSESS {"ev":"hwnd","v":-5})", ev::Hwnd{-5}},
      {R"(ODSESS {"ev":"hwnd","v":9223372036854775807})", ev::Hwnd{INT64_MAX}},
      {R"(ODSESS {"ev":"hwnd","v":9223372036854775808})", std::nullopt},
      {R"(ODSESS {"ev":"hwnd","v":1.5})", std::nullopt},
      {R"(ODSESS {"ev":"hwnd","v":"5"})", std::nullopt},
      {R"(ODSESS {"ev":"hwnd"})", std::nullopt},
      {R"(ODSESS {"ev":"failed","v":3})", std::nullopt},
      {R"(ODSESS {"ev":"ended"})", std::nullopt},
      {R"(ODSESS {"ev":"gone"})", std::nullopt},
      {R"(ODSESS {"ev":"Live"})", std::nullopt},
      {R"(ODSESS {"ev":"live"} trailing)", std::nullopt},
      {R"(ODSESS {"ev":"live","ev":"live"})", std::nullopt},
      {R"(ODSESS{"ev":"live"})", std::nullopt},
      {R"(odsess {"ev":"live"})", std::nullopt},
      {"ODSESS", std::nullopt},
      {"hello", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_event_line(c.line), c.want) << c.line;
}

TEST(EventLine, LogForms) {
  EXPECT_EQ(event_log_form(ev::Hwnd{-5}), "Hwnd(-5)");
  EXPECT_EQ(event_log_form(ev::Live{}), "Live");
  EXPECT_EQ(event_log_form(ev::Failed{"a\"b"}), "Failed(\"a\\\"b\")");
  EXPECT_EQ(event_log_form(ev::TicketRefused{}), "TicketRefused");
}

// Feeds bytes into a pipe and collects what the reader sends until the channel closes.
std::vector<Event> read_all(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  auto [tx, rx] = base::channel<Event>();
  // The sender moves into the thread and on into read_events, so no copy left here can hold the
  // channel open.
  std::thread reader([tx = std::move(tx), fd = fds[0]]() mutable { read_events(std::move(tx), fd); });
  EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
  std::vector<Event> got;
  // Not closed by us first: an invalid line must end the reader by itself.
  base::RecvStatus st;
  for (;;) {
    // The timeout keeps the test from hanging if the reader fails to end; the status then differs
    // from Closed.
    auto e = rx.recv_timeout(std::chrono::seconds(2), &st);
    if (!e) break;
    got.push_back(*e);
  }
  // Our write end is still open at this point, so the reader can't have ended because of the end
  // of the stream.
  EXPECT_EQ(st, base::RecvStatus::Closed);
  close(fds[1]);
  reader.join();
  return got;
}

TEST(EventReader, CrLfNoiseAndInvalidUtf8EndsIt) {
  auto got = read_all("ODSESS {\"ev\":\"live\"}\r\nsomething else\nODSESS {\"ev\":\"x\"}\n"
                      "ODSESS {\"ev\":\"notice\",\"v\":\"a\"}\n\xff\xfe\nODSESS {\"ev\":\"ticket_refused\"}\n");
  // The carriage return is accepted, and the foreign line and the unknown event are skipped. The
  // bytes that are not UTF-8 stop the reader, so the last event, though well formed, must not
  // arrive.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], Event(ev::Live{}));
  EXPECT_EQ(got[1], Event(ev::Notice{"a"}));
}

TEST(EventReader, OverlongLinesAreSkippedAndReadingGoesOn) {
  const std::string mib(1 << 20, 'a');
  // A well-formed notice of 1 MiB, a 4 MiB line with bytes that are not UTF-8, then real lines.
  std::string bytes = "ODSESS {\"ev\":\"notice\",\"v\":\"" + mib + "\"}\n" + std::string(4 << 20, '\xff') +
                      "\nODSESS {\"ev\":\"live\"}\n" + "ODSESS {\"ev\":\"ended\",\"v\":\"" +
                      std::string(LineReader::kMaxLine, 'b') + "\"}\nODSESS {\"ev\":\"ended\",\"v\":\"x\"}\n" +
                      mib;  // and a last line that the end of the stream cuts
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto [tx, rx] = base::channel<Event>();
  std::thread reader([tx = std::move(tx), fd = fds[0]]() mutable { read_events(std::move(tx), fd); });
  // Several MiB do not fit into a pipe, so writing needs its own thread while the reader empties
  // it.
  std::thread writer([&] {
    EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fds[1]);
  });
  std::vector<Event> got;
  base::RecvStatus st;
  while (auto e = rx.recv_timeout(std::chrono::seconds(20), &st)) got.push_back(*e);
  EXPECT_EQ(st, base::RecvStatus::Closed) << "the reader ends with the stream";
  writer.join();
  reader.join();
  // The long line of invalid bytes is skipped for its length and does not end the reader as a
  // short one would. The "b" text alone reaches kMaxLine, so with its JSON around it that line is
  // too long as well.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], Event(ev::Live{}));
  EXPECT_EQ(got[1], Event(ev::Ended{"x"}));
}

TEST(JobLine, AnOverlongJobIsNoJob) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The token alone is 1 MiB. It is written from a thread because the pipe would fill up before
  // anyone reads.
  std::string bytes = "{\"id\":\"1\",\"token\":\"" + std::string(1 << 20, 't') + "\"}\nclose\n";
  std::thread writer([&] {
    EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fds[1]);
  });
  LineReader in(fds[0]);
  auto first = in.next();
  // An overlong line still yields a value, which keeps it apart from the end of the input;
  // parse_job then refuses it.
  ASSERT_TRUE(first);
  EXPECT_EQ(parse_job(*first), std::nullopt);
  EXPECT_EQ(in.next(), std::optional<std::string>("close\n")) << "the line after it is read as usual";
  writer.join();
  close(fds[0]);
}

TEST(EventReader, LastLineWithoutNewlineIsRead) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto [tx, rx] = base::channel<Event>();
  std::string bytes = "ODSESS {\"ev\":\"ended\",\"v\":\"Getrennt\"}";
  ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
  close(fds[1]);
  // Can run on this thread: the short line is already in the pipe and the write end is closed, so
  // reading comes to an end.
  read_events(std::move(tx), fds[0]);
  EXPECT_EQ(rx.try_recv(), Event(ev::Ended{"Getrennt"}));
  base::RecvStatus st;
  EXPECT_FALSE(rx.try_recv(&st));
  // The event is delivered before the closing shows, so the last message of a child that exits at
  // once is not lost.
  EXPECT_EQ(st, base::RecvStatus::Closed);
}

TEST(CommandReader, WhatFollowsTheJobInTheBufferIsKeptAndTheEndIsClose) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string bytes = "{\"id\":\"1\"}\n focus \nnonsense\nclose\n";
  ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
  close(fds[1]);
  // One reader serves both the job and the commands. It may have taken in later lines along with
  // the first, and a second reader on the same descriptor would miss them.
  LineReader in(fds[0]);
  ASSERT_TRUE(parse_job(*in.next()));
  auto [tx, rx] = base::channel<WindowCommand>();
  // Unknown words are passed over, and the end of the input adds a Close of its own after the one
  // that was written.
  read_commands(std::move(tx), in);
  EXPECT_EQ(rx.try_recv(), WindowCommand::Focus);
  EXPECT_EQ(rx.try_recv(), WindowCommand::Close);
  EXPECT_EQ(rx.try_recv(), WindowCommand::Close);  // the end of the input
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  close(fds[0]);
}

}  // namespace
