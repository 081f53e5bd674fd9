/*
 * Checks how the text renderer turns event envelopes, one JSON object per line, into readable
 * lines of time, member, kind and a short summary. line() builds an envelope, render() sends text
 * through a fresh renderer into a string, and the tables pair inputs with the lines expected. Text
 * that does not read as a known envelope is printed back, with its control characters made
 * visible. One test feeds a single renderer piece by piece, to show that an unfinished line is
 * held until its newline or a flush arrives, and what is kept when the output fails.
 */
#include "app/event/text_renderer.hpp"

#include <gtest/gtest.h>

#include "app/tests/event/test_writers.hpp"

namespace tessaloom {
namespace {

using testing_support::StringWriter;

constexpr const char* kTs = "2026-01-02T03:04:05.678Z";

// An envelope line of `kind` with `payload` (JSON text) and the given labels (JSON text).
std::string line(const std::string& kind, const std::string& payload,
                 const std::string& labels = R"({"run_id":"r","member":"worker"})") {
  // The envelope is joined as plain text, so a test can pass labels or payloads that a JSON
  // builder would refuse or rewrite. Other tests search for exact pieces such as "seq":1, and
  // replace them by length, so changing the spelling or spacing here breaks those edits.
  return std::string(R"({"v":1,"ts":")") + kTs +
         R"(","stream":"r","seq":1,"source":"loomweave","kind":")" + kind + R"(","labels":)" +
         labels + R"(,"payload":)" + payload + R"(,"artifacts":[]})";
}

// The renderer takes ownership of its writer, so the string is shared to stay readable here.
// Nothing is flushed: the text must end in a newline, or its last line stays pending and is
// missing from the result.
std::string render(const std::string& text) {
  auto out = std::make_shared<std::string>();
  TextRenderer renderer(std::make_unique<StringWriter>(out));
  EXPECT_TRUE(renderer.write(text));
  return *out;
}

TEST(TextRendering, EveryKindGivesItsLine) {
  const std::string w = std::string(kTs) + " worker ";
  // Without a member label the line says "graph". A null member reads the same way, but an empty
  // one is printed as empty and leaves two spaces after the time.
  const std::string graph_labels = R"({"run_id":"r"})";
  struct Case {
    std::string input;
    std::string expected;
  };
  // Details, messages and judge reasons are cut to their first line, while the reasons of
  // turn-interrupted and member-settled are printed whole. A missing turn drops the role as well.
  // Usage counters that are missing or null show "-", and one of the wrong type is printed as
  // JSON, quotes included; a usage that is no object is dropped. An empty judge reason still
  // leaves "done: ", whereas an empty member-died detail drops its colon. For member-settled,
  // settled_reason is used when completion_reason is null. For graph-settled, members that are
  // plainly "settled" are not listed.
  const Case cases[] = {
      {line("graph-started", R"({"graph":"g.yaml","name":"demo","dir":"."})", graph_labels),
       std::string(kTs) + " graph graph-started demo"},
      {line("member-started", R"({"runner":"library","engine":"bridlewick"})"),
       w + "member-started bridlewick"},
      {line("pre-turn-context", R"({"label":"git","outcome":"captured","bytes":12})"),
       w + "pre-turn-context git captured (12 bytes)"},
      {line("pre-turn-context",
            R"({"label":"git","outcome":"failed","bytes":0,"detail":"exit 1\r\nmore"})"),
       w + "pre-turn-context git failed: exit 1"},
      {line("turn-started", R"({"turn":3,"role":"worker"})"), w + "turn-started turn 3 (worker)"},
      {line("turn-started", R"({"turn":3})"), w + "turn-started turn 3"},
      {line("turn-started", R"({"role":"worker"})"), w + "turn-started"},
      {line("turn-started", R"({"turn":"7"})"), w + "turn-started turn 7"},
      {line("turn-activity", R"({"kind":"tool_call","name":"Bash","detail":"ls -la"})"),
       w + "turn-activity Bash ls -la"},
      {line("turn-activity",
            R"({"kind":"tool_result","name":null,"detail":"","output":"one\ntwo"})"),
       w + "turn-activity tool_result one"},
      {line("turn-activity", R"({"kind":"","name":null,"detail":""})"), w + "turn-activity"},
      {line("turn-message", R"({"turn":1,"role":"user","text":"hello\nthere"})"),
       w + "turn-message turn 1 (user) hello"},
      {line(
           "turn-completed",
           R"({"turn":2,"role":"worker","usage":{"input_tokens":10,"output_tokens":5,"cache_read_tokens":null}})"),
       w + "turn-completed turn 2 (worker) in=10 out=5 cache_r=- cache_w=- cost=-"},
      {line("turn-completed",
            R"({"turn":2,"role":"worker","usage":{"cost_usd":0.5,"input_tokens":"x"}})"),
       w + "turn-completed turn 2 (worker) in=\"x\" out=- cache_r=- cache_w=- cost=0.5"},
      {line("turn-completed", R"({"turn":2,"role":"worker","usage":[1]})"),
       w + "turn-completed turn 2 (worker)"},
      {line("judge-decided",
            R"({"turn":1,"judge":"j1","kind":"command","decision":"done","reason":"ok\nmore"})"),
       w + "judge-decided turn 1 j1 (command) done: ok"},
      {line("judge-decided",
            R"({"turn":1,"judge":"j1","kind":"command","decision":"done","reason":""})"),
       w + "judge-decided turn 1 j1 (command) done: "},
      {line("turn-interrupted", R"({"member":"worker","delivered":true,"input_bytes":12})"),
       w + "turn-interrupted delivered (12 bytes)"},
      {line("turn-interrupted", R"({"delivered":false,"input_bytes":0,"reason":"gone\nreally"})"),
       w + "turn-interrupted not delivered: gone\nreally"},
      {line("turn-interrupted", R"({"delivered":false})"), w + "turn-interrupted not delivered"},
      {line("turn-interrupted", R"({"delivered":"true","input_bytes":3})"),
       w + "turn-interrupted not delivered"},
      {line("member-heartbeat", R"({"anything":1})"), w + "member-heartbeat alive"},
      {line("fallback-advanced", R"({"identity":"claude","reason":"quota"})"),
       w + "fallback-advanced claude (quota)"},
      {line("bridlewick-session", R"({"role":"judge","turn":2,"history_id":"h1"})"),
       w + "bridlewick-session judge turn 2 h1"},
      {line("member-died", R"({"rule":"heartbeat","cause":"cancelled","detail":"first\nsecond"})"),
       w + "member-died heartbeat (cancelled): first"},
      {line("member-died", R"({"rule":"heartbeat","cause":"cancelled","detail":""})"),
       w + "member-died heartbeat (cancelled)"},
      {line("cron-fired", "{}"), w + "cron-fired fired"},
      {line("cron-reset", "{}"), w + "cron-reset clock restarted"},
      {line("member-settled", R"({"completed":true,"completion_reason":null})"),
       w + "member-settled completed"},
      {line("member-settled", R"({"completed":false,"completion_reason":"why\nnot"})"),
       w + "member-settled incomplete: why\nnot"},
      {line("member-settled", R"({})"), w + "member-settled incomplete"},
      {line(
           "member-settled",
           R"({"completed":false,"completion_reason":null,"settled_reason":"a verdict was unreadable"})"),
       w + "member-settled incomplete: a verdict was unreadable"},
      {line("member-settled",
            R"({"completed":false,"completion_reason":"not yet","settled_reason":"other"})"),
       w + "member-settled incomplete: not yet"},
      {line("member-settled", R"({"completed":true,"completion_reason":{"a":[1,true]}})"),
       w + "member-settled completed: {\"a\":[1,true]}"},
      {line("graph-settled", R"({"exit_code":1})", graph_labels),
       std::string(kTs) + " graph graph-settled exit 1"},
      {line("graph-settled", R"({})", graph_labels),
       std::string(kTs) + " graph graph-settled exit "},
      {line(
           "graph-settled",
           R"j({"exit_code":1,"members":{"a":"settled","b":"skipped (a, c)","c":"died (activity)"}})j",
           graph_labels),
       std::string(kTs) + " graph graph-settled exit 1; b skipped (a, c); c died (activity)"},
      {line("graph-settled", R"({"exit_code":0,"members":{"a":"settled"}})", graph_labels),
       std::string(kTs) + " graph graph-settled exit 0"},
      {line("cron-fired", "{}", R"({"member":null})"),
       std::string(kTs) + " graph cron-fired fired"},
      {line("cron-fired", "{}", R"({"member":""})"), std::string(kTs) + "  cron-fired fired"},
  };
  // A failed row does not stop the loop, and its input is printed so that the row can be found in
  // the table.
  for (const auto& c : cases) EXPECT_EQ(render(c.input + "\n"), c.expected + "\n") << c.input;
}

TEST(TextRendering, UnreadableLinesPassThroughUnchanged) {
  const std::string good = line("cron-fired", "{}");
  std::string extra_key = good;
  // Position 1 is just after the opening brace, so the result is still valid JSON and is refused
  // for its unknown key alone.
  extra_key.insert(1, R"("extra":1,)");
  std::string no_seq = good;
  // The eight characters include the comma, which keeps the rest valid JSON, so the missing seq is
  // the one thing being tested.
  no_seq.replace(no_seq.find(R"("seq":1,)"), 8, "");
  std::string artifact4 = good;
  // The fourteen characters are the whole empty artifacts field. The artifact put in its place has
  // a key x beyond id, kind and bytes, and that is enough to refuse the whole line.
  artifact4.replace(artifact4.find(R"("artifacts":[])"), 14,
                    R"("artifacts":[{"id":"a","kind":"k","bytes":1,"x":2}])");
  // Rows that are valid JSON matter as much as broken ones here: a null payload, null labels, an
  // unknown kind and a known kind in capitals are all printed back. The row built with substr
  // removes the closing brace and adds a second artifacts field holding null.
  const std::string passthrough[] = {
      "not json",
      "[1,2]",
      extra_key,
      no_seq,
      artifact4,
      line("cron-fired", "null"),
      line("cron-fired", "{}", "null"),
      good.substr(0, good.size() - 1) + R"(,"artifacts":null})",
      [&] {
        std::string s = good;
        s.replace(s.find(R"("v":1)"), 5, R"("v":-1)");
        return s;
      }(),
      [&] {
        std::string s = good;
        // 1.0 equals 1 as a number but is not written as an integer, so the version is refused.
        s.replace(s.find(R"("v":1)"), 5, R"("v":1.0)");
        return s;
      }(),
      line("no-such-kind", "{}"),
      line("CRON-FIRED", "{}"),
      good + " trailing",
  };
  for (const auto& text : passthrough) EXPECT_EQ(render(text + "\n"), text + "\n") << text;
}

// Whatever an agent read can reach a payload, a label or a line that is no envelope; the terminal
// is shown its control characters and never obeys them. Line feed and tab stay as they are.
TEST(TextRendering, ControlCharactersAreShownNotObeyed) {
  const std::string w = std::string(kTs) + " worker ";
  const std::string title = R"(\u001b]0;owned\u0007)";
  const std::string shown_title = R"(\u{1b}]0;owned\u{7})";
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {line("turn-activity",
            R"({"kind":"tool_call","name":")" + title + R"(","detail":"cat x\u001b[2J"})"),
       w + "turn-activity " + shown_title + R"( cat x\u{1b}[2J)"},
      {line("turn-activity", R"({"kind":"tool_result","output":"\u001b]52;c;aGk=\u0007\nrest"})"),
       w + R"(turn-activity tool_result \u{1b}]52;c;aGk=\u{7})"},
      {line("turn-message", R"({"turn":1,"role":"assistant","text":"a\rb\u007fc\u0085d\u009be"})"),
       w + R"(turn-message turn 1 (assistant) a\u{d}b\u{7f}c\u{85}d\u{9b}e)"},
      {line("turn-started", R"({"turn":2,"role":"user","instruction":"x"})",
            R"({"member":"w\u001bx"})"),
       std::string(kTs) + R"( w\u{1b}x turn-started turn 2 (user))"},
      // Texts printed whole keep their line feeds and tabs, and lose no other control.
      {line("member-settled", R"({"completed":false,"completion_reason":"a\tb\nc\u0000d\re"})"),
       w + "member-settled incomplete: a\tb\nc" + R"(\u{0}d\u{d}e)"},
      {line("turn-interrupted", R"({"delivered":false,"reason":"\u0008gone"})"),
       w + R"(turn-interrupted not delivered: \u{8}gone)"},
      {line("judge-decided",
            R"({"turn":1,"judge":"j","kind":"k","decision":"d","reason":"\u001bok"})"),
       w + R"(judge-decided turn 1 j (k) d: \u{1b}ok)"},
      {line("graph-started", R"({"name":"\u009dn"})", R"({"run_id":"r"})"),
       std::string(kTs) + R"( graph graph-started \u{9d}n)"},
      // A line that is no envelope is printed back with its controls shown, a carriage return
      // before its newline included.
      {"raw \x1b[2J\x1b]0;t\x07", R"(raw \u{1b}[2J\u{1b}]0;t\u{7})"},
      {"garbage\r", R"(garbage\u{d})"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.input + "\n"), c.expected + "\n") << c.input;
}

TEST(TextRendering, ReadingRulesForEnvelopes) {
  // Version 2, without labels, payload and artifacts: rendered with empty texts.
  const std::string minimal = std::string(R"({"v":2,"ts":")") + kTs +
                              R"(","stream":"r","seq":5,"source":"s","kind":"graph-settled"})";
  // With no payload the exit code is an empty text, so the line ends in the space after "exit".
  EXPECT_EQ(render(minimal + "\n"), std::string(kTs) + " graph graph-settled exit \n");

  // Artifacts in their array form, a null phase, a carriage return before the newline.
  std::string with_array = line("cron-reset", "{}");
  // The three elements match the id, kind and bytes of the object form. The null phase is added in
  // the same replacement.
  with_array.replace(with_array.find(R"("artifacts":[])"), 14,
                     R"("artifacts":[["a","k",3]],"phase":null)");
  // For an envelope the carriage return belongs to the line ending and does not reach the output,
  // unlike the "garbage\r" row above.
  EXPECT_EQ(render(with_array + "\r\n"), std::string(kTs) + " worker cron-reset clock restarted\n");

  // Invalid UTF-8 inside a string becomes U+FFFD.
  EXPECT_EQ(render(line("member-started",
                        "{\"engine\":\"a\xFF"
                        "b\"}") +
                   "\n"),
            std::string(kTs) +
                " worker member-started a\xEF\xBF\xBD"
                "b\n");

  // Nesting: 127 levels read, 128 do not.
  const auto nested = [&](int depth) {
    // The envelope and its payload object are two of the levels, so the arrays supply depth - 2.
    // For 127 that is 125 opening and 125 closing brackets.
    std::string value = std::string(depth - 2, '[') + std::string(depth - 2, ']');
    return line("cron-fired", R"({"x":)" + value + "}");
  };
  EXPECT_EQ(render(nested(127) + "\n"), std::string(kTs) + " worker cron-fired fired\n");
  // Too much nesting makes the line unreadable, so it is printed back and the write still
  // succeeds.
  EXPECT_EQ(render(nested(128) + "\n"), nested(128) + "\n");
}

TEST(TextRenderer, CutsChunksIntoLines) {
  auto out = std::make_shared<std::string>();
  auto writer = std::make_unique<StringWriter>(out);
  // Ownership moves into the renderer on the next line. This pointer is kept to trigger a failure
  // later and is valid only while the renderer lives.
  StringWriter* raw = writer.get();
  TextRenderer renderer(std::move(writer));
  const std::string fired = line("cron-fired", "{}");
  const std::string rendered = std::string(kTs) + " worker cron-fired fired\n";

  // The result counts the bytes taken in, not the bytes printed: all 10 are accepted although no
  // line is complete yet.
  EXPECT_EQ(renderer.write(fired.substr(0, 10)).value(), 10u);
  EXPECT_EQ(*out, "");
  // This chunk completes the first line, holds an empty line and then a whole second one. The
  // empty line prints nothing but its newline is counted: the rest of the first line, two
  // newlines, the second line and one more.
  EXPECT_EQ(renderer.write(fired.substr(10) + "\n\n" + fired + "\n").value(),
            fired.size() - 10 + 2 + fired.size() + 1);
  EXPECT_EQ(*out, rendered + rendered);

  // A failing output gives the failure; the lines after the failing one wait for the next write.
  out->clear();
  // The next write to the output fails once. The line being printed at that moment is lost and not
  // tried again, while "not json" after it stays pending with its newline.
  raw->fail_once();
  EXPECT_FALSE(renderer.write(fired + "\nnot json\n"));
  EXPECT_EQ(*out, "");
  EXPECT_EQ(renderer.pending(), "not json\n");
  // The waiting line is printed before the new one, so the order of the input is kept.
  EXPECT_TRUE(renderer.write(fired + "\n"));
  EXPECT_EQ(*out, "not json\n" + rendered);

  // Flush prints an unterminated rest as one line.
  out->clear();
  // Without a newline this text is only held; the flush prints it and adds the newline.
  EXPECT_TRUE(renderer.write("tail"));
  EXPECT_TRUE(renderer.flush());
  EXPECT_EQ(*out, "tail\n");
  EXPECT_EQ(renderer.pending(), "");
}

TEST(TextRendering, Helpers) {
  // The space is added only when both sides have text, so an empty part leaves no stray blank.
  EXPECT_EQ(join_present("", "b"), "b");
  EXPECT_EQ(join_present("a", ""), "a");
  EXPECT_EQ(join_present("a", "b"), "a b");
  // One line feed is removed, together with a carriage return right before it. A carriage return
  // alone stays, and so does the first of two line feeds.
  EXPECT_EQ(trim_line_end("x\r\n"), "x");
  EXPECT_EQ(trim_line_end("x\r"), "x\r");
  EXPECT_EQ(trim_line_end("x\n\n"), "x\n");
}

}  // namespace
}  // namespace tessaloom
