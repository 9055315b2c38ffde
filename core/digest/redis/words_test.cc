/*
 * Checks the Redis word helpers against fixed cases: Unicode trimming, how a command splits into
 * CommandWords, which word of each credential command is masked, the sample text built from it,
 * and inline-line splitting with quotes, escapes and refusals. The cases pair each input with the
 * exact result expected.
 */
#include "core/digest/redis/words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::core::digest::redis {
namespace {

using WordList = std::vector<std::string_view>;

TEST(WordsTest, TrimSpace) {
  // Each ASCII white-space byte appears at both ends; the blank inside is kept.
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fx y\f\v\n\r\t "), "x y");
  // Unicode white space: NEL, NBSP, ideographic space, thin space.
  EXPECT_EQ(TrimSpace("\xc2\x85\xc2\xa0x\xe3\x80\x80\xe2\x80\x89"), "x");
  // A string made only of white space trims to empty.
  EXPECT_EQ(TrimSpace("\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe1\x9a\x80"),
            "");
  // Look-alikes that are not white space stay, and so do broken sequences.
  EXPECT_EQ(TrimSpace("\xe2\x80\x8bx\xc2"), "\xe2\x80\x8bx\xc2");
  // The empty string takes the early return.
  EXPECT_EQ(TrimSpace(""), "");
}

TEST(WordsTest, CommandWords) {
  // Arguments with padding and an empty one must survive as they are.
  WordList args = {" a ", ""};
  // The double blank in the command gives no empty piece.
  CommandWords w(" SET  k\tv ", args);
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w.FromCommand(), 2u);
  EXPECT_EQ(w[0], "SET");
  EXPECT_EQ(w[1], "k\tv");  // cut at blanks only, then trimmed
  EXPECT_EQ(w[2], " a ");   // arguments unchanged
  EXPECT_EQ(w[3], "");
  // Reset drops the old pieces and arguments alike.
  w.Reset("", {});
  EXPECT_TRUE(w.empty());
}

TEST(WordsTest, CredentialWords) {
  struct Case {
    std::string_view command;
    WordList args;
    std::vector<bool> masked;  // by word
  };
  // Each masked list has one entry per word: command pieces first, then arguments.
  const Case cases[] = {
      {"AUTH", {"pw"}, {false, true}},
      {"auth", {"user", "pw"}, {false, true, true}},
      {"CONFIG", {"SET", "requirepass", "pw"}, {false, false, false, true}},
      {"Config", {"sEt", "a", "1", "b", "2"}, {false, false, false, true, true, true}},
      {"CONFIG SET", {"requirepass", "pw"}, {false, false, false, true}},
      {"CONFIG", {"GET", "requirepass"}, {false, false, false}},
      {"MIGRATE",
       {"h", "1", "k", "0", "9", "AUTH", "pw"},
       {false, false, false, false, false, false, false, true}},
      {"MIGRATE",
       {"h", "1", "", "0", "9", "auth2", "u", "pw", "KEYS", "k"},
       {false, false, false, false, false, false, false, true, true, false, false}},
      {"HELLO",
       {"3", "AUTH", "u", "pw", "SETNAME", "app"},
       {false, false, false, true, true, false, false}},
      {"HELLO", {"3"}, {false, false}},
      {"ACL",
       {"SETUSER", "bob", "on", ">pw", "<old", "#ab12", "!cd34", "~*"},
       {false, false, false, false, true, true, true, true, false}},
      {"acl", {"whoami", ">x"}, {false, false, false}},
      {"GET", {"auth"}, {false, false}},
      {"SET", {"auth", "pw"}, {false, false, false}},
  };
  for (const Case& c : cases) {
    CommandWords w(c.command, c.args);
    ASSERT_EQ(w.size(), c.masked.size()) << c.command;
    std::vector<bool> got;
    for (std::size_t i = 0; i < w.size(); ++i) got.push_back(IsCredentialArg(w, i));
    EXPECT_EQ(got, c.masked) << c.command << " " << testing::PrintToString(c.args);
    // An index past the last word gives false rather than reading out of range.
    EXPECT_FALSE(IsCredentialArg(w, w.size()));
  }
}

TEST(WordsTest, SampleText) {
  struct Case {
    std::string_view command;
    WordList args;
    std::string want;
  };
  // Credential commands are rejoined and masked; the others keep their text and are only trimmed
  // at the ends.
  const Case cases[] = {
      {"AUTH", {"pw"}, "AUTH ?"},
      {"AUTH pw", {}, "AUTH ?"},  // inline line
      {"AUTH", {"user", "pw"}, "AUTH ? ?"},
      {"CONFIG", {"SET", "requirepass", "pw"}, "CONFIG SET requirepass ?"},
      {"config", {"set", "a", "1", "b", "2"}, "config set a ? ? ?"},
      {"CONFIG", {"GET", " requirepass"}, "CONFIG GET  requirepass"},
      {"MIGRATE", {"h", "1", "k", "0", "9", "AUTH", "pw"}, "MIGRATE h 1 k 0 9 AUTH ?"},
      {"MIGRATE", {"h", "1", "", "0", "9", "AUTH2", "u", "pw"}, "MIGRATE h 1  0 9 AUTH2 ? ?"},
      {"HELLO", {"3", "auth", "u", "pw", "SETNAME", "app"}, "HELLO 3 auth ? ? SETNAME app"},
      {"ACL", {"setuser", "bob", "on", ">pw", "+@all"}, "ACL setuser bob on ? +@all"},
      // Other commands keep their text, trimmed at both ends.
      {"SET", {"k", "a  b "}, "SET k a  b"},
      {"PING", {}, "PING"},
      {" GET", {"\tk"}, "GET \tk"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SampleText(c.command, c.args), c.want) << c.command;
  }
  // Appending keeps whatever `out` already held in front.
  std::string out = "x:";
  AppendSampleText(out, "AUTH", WordList{"pw"});
  EXPECT_EQ(out, "x:AUTH ?");
}

// Inline lines are cut as the server cuts them, so what is counted and
// masked is what it runs.
TEST(WordsTest, SplitInlineArgs) {
  struct Case {
    std::string line;
    bool ok;
    std::vector<std::string> words;
  };
  // Each case gives the line, whether it is accepted, and the words expected.
  const std::vector<Case> cases = {
      {"GET k", true, {"GET", "k"}},
      {"  ping  ", true, {"ping"}},
      {"INCR\tcounter", true, {"INCR", "counter"}},
      {"\v\fGET\r k\n", true, {"GET", "k"}},
      {"a\vb", true, {"a\vb"}},  // VT and FF separate words only before one
      {"", true, {}},
      {" \t ", true, {}},
      {"CONFIG \"SET\" requirepass s", true, {"CONFIG", "SET", "requirepass", "s"}},
      {"SET k \"a b\\n\\x41\\x4g\\\"\\q\"", true, {"SET", "k", "a b\nAx4g\"q"}},
      {"SET k 'it\\'s \\n'", true, {"SET", "k", "it's \\n"}},
      {"SET k\"x\" 'y'", true, {"SET", "kx", "y"}},
      {"SET \"\" ''", true, {"SET", "", ""}},
      {std::string("GET k\0AUTH s", 12), true, {"GET", "k"}},
      // Refused by the server: nothing runs.
      {"SET k \"open", false, {}},
      {"SET k 'open", false, {}},
      {"SET k \"a\"b", false, {}},
      {"SET k 'a'b", false, {}},
      {"SET k \"a\\\"", false, {}},
  };
  // Starts non-empty to show old contents are dropped.
  std::string storage = "old";
  std::vector<std::string_view> words;
  // The same storage and words are reused across cases, so every call must clear both.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(SplitInlineArgs(c.line, storage, words), c.ok);
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.end()), c.words);
  }
  // Many quoted words: every view stays valid while later ones are written.
  std::string line;
  // Every word is quoted, so all 200 are written into storage.
  for (int i = 0; i < 200; ++i) line += "\"w" + std::to_string(i) + "\" ";
  ASSERT_TRUE(SplitInlineArgs(line, storage, words));
  ASSERT_EQ(words.size(), 200u);
  EXPECT_EQ(words[0], "w0");
  EXPECT_EQ(words[199], "w199");
}

}  // namespace
}  // namespace qm::core::digest::redis
