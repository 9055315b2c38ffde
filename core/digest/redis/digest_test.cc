#include "core/digest/redis/digest.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/redis/table.h"
#include "core/ident/ident.h"

namespace qm::core::digest::redis {
namespace {

using Args = std::vector<std::string>;

std::vector<std::string_view> Views(const Args& a) { return {a.begin(), a.end()}; }

// Runs with the given global mode and puts the previous one back.
class ModeGuard {
 public:
  explicit ModeGuard(DigestFlags m) : old_(DigestMode.exchange(m)) {}
  ~ModeGuard() { DigestMode.exchange(old_); }

 private:
  DigestFlags old_;
};

// Sets the collapsible prefixes for one test and clears them afterwards.
class PrefixGuard {
 public:
  explicit PrefixGuard(const std::vector<std::string>& p) {
    SetCollapsibleIdPrefix(p);
    ProcessCollapsibleSubpartPrefixes();
  }
  ~PrefixGuard() {
    SetCollapsibleIdPrefix({});
    ProcessCollapsibleSubpartPrefixes();
  }
};

struct Case {
  std::string command;
  Args args;
  std::string verb;  // empty: not a known command
  std::string aggressive, hexterminator, cmdonly;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"GET", {"user:1234"}, "get", "get user:?", "get user:?", "get ?"},
      {"GET", {"Cart:AB12cd"}, "get", "get cart:?", "get cart:?", "get ?"},
      {"SET",
       {"cart:991", "payload", "EX", "60"},
       "set",
       "set cart:? ? ex ?",
       "set cart:? ? ex ?",
       "set ?"},
      {"HMSET",
       {"h:7", "f1", "one", "f2", "two", "f3", "three", "f4", "four"},
       "hmset",
       "hmset h:? f? ? f? ? f? ?",
       "hmset h:? f? ? f? ? f? ?",
       "hmset ?"},
      {"ZRANGEBYSCORE",
       {"board", "-inf", "+inf", "WITHSCORES", "LIMIT", "0", "10"},
       "zrangebyscore",
       "zrangebyscore board ? ? withscores limit ?",
       "zrangebyscore board ? ? withscores limit ?",
       "zrangebyscore ?"},
      {"ZRANGEBYSCORE",
       {"board", "0", "10"},
       "zrangebyscore",
       "zrangebyscore board ?",
       "zrangebyscore board ?",
       "zrangebyscore ?"},
      {"MGET", {"a1", "b2", "c3", "d4"}, "mget", "mget a? b? c? ?", "mget a? b? c? ?", "mget ?"},
      {"GET", {"obj:5f3a9c:items"}, "get", "get obj:?", "get obj:?:items", "get ?"},
      {"GET", {"userabc123"}, "get", "get userabc?", "get user?", "get ?"},
      {"GET", {"user_deadbeef01"}, "get", "get user_?", "get user_?", "get ?"},
      {"GET", {"x1y2"}, "get", "get x?", "get x?", "get ?"},
      {"GET", {"cafe"}, "get", "get cafe", "get cafe", "get ?"},
      {"GET", {""}, "get", "get \"\"", "get \"\"", "get ?"},
      {"GET", {}, "get", "get invalidargcount", "get invalidargcount", "get invalidargcount"},
      {"CONFIG",
       {"SET", "maxmemory", "100mb"},
       "config",
       "config set maxmemory ?",
       "config set maxmemory ?",
       "config set ?"},
      {"CONFIG", {}, "config", "config", "config", "config"},
      {"CLUSTER", {"nodes"}, "cluster", "cluster unknown", "cluster unknown", "cluster unknown"},
      {"COMMAND", {"foo"}, "command", "command ?", "command ?", "command ?"},
      {"MIGRATE",
       {"h", "6379", "k", "0", "100", "AUTH", "x"},
       "migrate",
       "migrate h ? k ? ? auth ?",
       "migrate h ? k ? ? auth ?",
       "migrate ?"},
      {"FOO", {"x"}, "", "", "", ""},
      // More of the rules.
      {"GET", {"obj:cafe"}, "get", "get obj:?", "get obj:?", "get ?"},
      {"GET", {"cafe:obj"}, "get", "get cafe:?", "get cafe:obj", "get ?"},
      {"PING", {}, "ping", "ping", "ping", "ping"},
      {"PING",
       {"x"},
       "ping",
       "ping invalidargcount",
       "ping invalidargcount",
       "ping invalidargcount"},
      {"AUTH", {"hunter"}, "auth", "auth ?", "auth ?", "auth ?"},
      {"CONFIG", {"GET"}, "config", "config get", "config get", "config get"},
      {"COMMAND", {"COUNT"}, "command", "command count", "command count", "command count"},
      {"COMMAND", {}, "command", "command", "command", "command"},
      // An empty second word is the optional subcommand's own key.
      {"COMMAND", {""}, "command", "command ", "command ", "command "},
      {"COMMAND", {" ", "x"}, "command", "command  ?", "command  ?", "command  ?"},
      {"CLIENT", {""}, "client", "client unknown", "client unknown", "client unknown"},
      {"OBJECT",
       {"encoding"},
       "object",
       "object encoding invalidargcount",
       "object encoding invalidargcount",
       "object encoding invalidargcount"},
      {"OBJECT",
       {"ENCODING", "Key9"},
       "object",
       "object encoding key?",
       "object encoding key?",
       "object encoding ?"},
      {"DEBUG", {"object", "k"}, "debug", "debug object k", "debug object k", "debug object ?"},
      // A skipped position leaves its " ?" inside; scan keeps 1 and 3.
      {"SCAN",
       {"0", "MATCH", "u:*", "COUNT", "10"},
       "scan",
       "scan ? match ? count ?",
       "scan ? match ? count ?",
       "scan ?"},
      {"MSET", {"k1", "v1", "k2", "v2"}, "mset", "mset k? ? k? ?", "mset k? ? k? ?", "mset ?"},
      // A kept argument that comes to "?" closes a run of them like a skipped one.
      {"SCAN", {"0", "1"}, "scan", "scan ?", "scan ?", "scan ?"},
      {"SCAN", {"0", "1", "x", "y"}, "scan", "scan ? ? ? y", "scan ? ? ? y", "scan ?"},
      // So does one that is "?" itself, or white space and more.
      {"SCAN", {"0", "?"}, "scan", "scan ?", "scan ?", "scan ?"},
      {"SCAN", {"0", " x"}, "scan", "scan ?", "scan ? x", "scan ?"},
      // An empty argument that is not retained is a plain "?".
      {"SET", {"k", "", "EX", "1"}, "set", "set k ? ex ?", "set k ? ex ?", "set ?"},
      // White space and case in retained arguments; non-letters in aggressive.
      {"GET", {" Ab"}, "get", "get ?", "get ab", "get ?"},
      {"GET", {"ab-c"}, "get", "get ab-?", "get ab-?", "get ?"},
      {"GET", {"\xc3\xa9t\xc3\xa9"}, "get", "get \xc3?", "get \xc3\xa9t\xc3\xa9", "get ?"},
      {"HGET", {"h", "F"}, "hget", "hget h f", "hget h f", "hget ?"},
      // Letters eight at a time, and what stops them in or after the eight.
      {"GET", {"ABCDEFGHij:k"}, "get", "get abcdefghij:?", "get abcdefghij:k", "get ?"},
      {"GET", {"abcdefgh1"}, "get", "get abcdefgh?", "get abcdefgh?", "get ?"},
      {"GET", {"ABCDEFGH "}, "get", "get abcdefgh", "get abcdefgh", "get ?"},
      {"GET", {"abcdefg\xc1xyz"}, "get", "get abcdefg\xc1?", "get abcdefg\xc1xyz", "get ?"},
      {"LINSERT",
       {"l", "BEFORE", "p1", "v"},
       "linsert",
       "linsert l before p? ?",
       "linsert l before p? ?",
       "linsert ?"},
  };
  return cases;
}

TEST(DigestTest, CommandsInEachMode) {
  Digester d;
  for (const Case& c : Cases()) {
    auto args = Views(c.args);
    for (auto [mode, want] :
         {std::pair{DigestAggressive, c.aggressive},
          std::pair{DigestHexterminator, c.hexterminator}, std::pair{DigestCmdonly, c.cmdonly}}) {
      SCOPED_TRACE(c.command + " " + testing::PrintToString(c.args) + " mode " +
                   std::to_string(mode));
      Digested r = d.Digest(mode, c.command, args);
      EXPECT_EQ(r.verb, c.verb);
      EXPECT_EQ(r.digest, want);
      EXPECT_EQ(r.id, want.empty() ? 0 : ident::IDFromString(want));
    }
  }
}

TEST(DigestTest, GlobalModeAndIds) {
  // Ids of known digests, computed independently of the digester.
  struct IdCase {
    DigestFlags mode;
    std::string command;
    Args args;
    std::uint64_t id;
  };
  const IdCase cases[] = {
      {DigestAggressive, "GET", {"user:1234"}, 0x0afb06133cc99d5cULL},
      {DigestAggressive,
       "MIGRATE",
       {"h", "6379", "k", "0", "100", "AUTH", "x"},
       0x3865ed6bc37e08f6ULL},
      {DigestHexterminator,
       "HMSET",
       {"h:7", "f1", "one", "f2", "two", "f3", "three"},
       0x84339fcb6b29a47cULL},
      {DigestCmdonly, "GET", {"user:1234"}, 0x06c92d602b395243ULL},
      {DigestAggressive, "CONFIG", {}, 0x2245023265ae4cf8ULL},
  };
  for (const auto& c : cases) {
    ModeGuard g(c.mode);
    auto args = Views(c.args);
    Digester cached;
    Digester uncached(nullptr);
    EXPECT_EQ(cached.Digest(c.command, args).id, c.id) << c.command;
    EXPECT_EQ(cached.Digest(c.command, args).id, c.id) << c.command << " (cache hit)";
    EXPECT_EQ(uncached.Digest(c.command, args).id, c.id) << c.command;
  }
}

TEST(DigestTest, ModeIsReadByBits) {
  Args a = {"obj:5f3a9c:items"};
  auto args = Views(a);
  Digester d;
  for (auto [mode, want] : {std::pair<DigestFlags, const char*>{0, "get obj:?:items"},
                            {DigestHexterminator, "get obj:?:items"},
                            {DigestAggressive, "get obj:?"},
                            {DigestAggressive | DigestHexterminator, "get obj:?"},
                            {DigestCmdonly | DigestAggressive, "get ?"},
                            {DigestCmdonly | DigestHexterminator, "get ?"}}) {
    EXPECT_EQ(d.Digest(mode, "GET", args).digest, want) << mode;
    ModeGuard g(mode);
    EXPECT_EQ(Digest("GET", args).second, want) << mode;
  }
}

TEST(DigestTest, InlineLineEqualsArray) {
  Digester d;
  Args a = {"Cart:991", "payload", "EX", "60"};
  for (DigestFlags mode : {DigestAggressive, DigestHexterminator, DigestCmdonly}) {
    Digested arr = d.Digest(mode, "SET", Views(a));
    std::string verb(arr.verb), digest(arr.digest);
    Digested line = d.Digest(mode, "set  Cart:991 payload EX 60 ", {});
    EXPECT_EQ(line.verb, verb);
    EXPECT_EQ(line.digest, digest);
    Digested split = d.Digest(mode, "SET Cart:991", Views({"payload", "EX", "60"}));
    EXPECT_EQ(split.digest, digest);
  }
}

TEST(DigestTest, VerbAndUnknownCommands) {
  Digester d;
  // The verb is lower case whatever the client sent.
  EXPECT_EQ(d.Digest(DigestAggressive, "gEt", Views({"k"})).verb, "get");
  // Unknown commands give nothing in every mode.
  for (DigestFlags mode : {DigestAggressive, DigestHexterminator, DigestCmdonly}) {
    Digested r = d.Digest(mode, "FOO", Views({"x"}));
    EXPECT_TRUE(r.verb.empty() && r.digest.empty() && r.id == 0);
  }
  EXPECT_TRUE(d.Digest(DigestAggressive, "", {}).verb.empty());
  EXPECT_TRUE(d.Digest(DigestAggressive, "   ", {}).verb.empty());
  EXPECT_TRUE(d.Digest(DigestAggressive, std::string(100, 'g'), {}).verb.empty());
  // Without a word in the command text the first argument is the verb, as sent.
  EXPECT_EQ(d.Digest(DigestAggressive, "", Views({"get", "k"})).digest, "get k");
  EXPECT_TRUE(d.Digest(DigestAggressive, "", Views({"GET", "k"})).verb.empty());
  // A subcommand is trimmed and lowered; a command from the line keeps its case rules.
  EXPECT_EQ(d.Digest(DigestAggressive, "CONFIG", Views({" Set ", "maxmemory", "1"})).digest,
            "config set maxmemory ?");
}

// A command text that is one plain word takes a shorter road than a text
// of several words; a blank before the word takes the general one, and
// both must give the same verb, digest and id for every name in the table,
// in any case, and for words that are not names but lie close to one.
TEST(DigestTest, OneWordCommandsDigestAsTheWordList) {
  std::vector<std::string> words;
  for (const auto& [name, e] : redisCmdMap()) {
    (void)e;
    std::string upper = name, first = name;
    for (char& c : upper) c = static_cast<char>(c - 32);
    first[0] = upper[0];
    words.insert(words.end(), {name, upper, first, name + "x", name.substr(0, name.size() - 1)});
    // Bytes next to the letters, which a lowering must leave alone.
    for (char c : {'@', '[', '`', '{', '\xc1', '\t'}) {
      std::string near = name;
      near[name.size() / 2] = c;
      words.push_back(near);
    }
  }
  words.insert(words.end(), {"G", "GETGETGETGETGETG", "GETGETGETGETGETGE", "\xc7\xc5\xd4"});
  const std::vector<Args> argSets = {
      {},
      {"user:1234"},
      {"k", "v"},
      {"Cart:AB12cd", "payload", "EX", "60"},
      {"", " x ", "ab-c", "\xc3\xa9t", "ab ",
       "a\xc2\xa0"
       "b"},
      Args(10, "k1"),
  };
  Digester d;
  for (const std::string& w : words) {
    for (const Args& a : argSets) {
      for (DigestFlags mode : {DigestAggressive, DigestHexterminator, DigestCmdonly}) {
        const Digested one = d.Digest(mode, w, Views(a));
        const std::string verb(one.verb), digest(one.digest);
        const std::uint64_t id = one.id;
        const Digested general = d.Digest(mode, " " + w, Views(a));
        EXPECT_EQ(verb, general.verb) << testing::PrintToString(w) << " mode " << mode;
        EXPECT_EQ(digest, general.digest) << testing::PrintToString(w) << " mode " << mode;
        EXPECT_EQ(id, general.id) << testing::PrintToString(w);
      }
    }
  }
  EXPECT_EQ(d.Digest(DigestAggressive, "gEt", Views({"k"})).digest, "get k");
  EXPECT_TRUE(d.Digest(DigestAggressive, "G@T", Views({"k"})).verb.empty());
}

TEST(DigestTest, Boundaries) {
  Digester d;
  std::vector<std::string> many(40, "k");
  // zrangebyscore: 3 to 7 arguments.
  EXPECT_EQ(
      d.Digest(DigestCmdonly, "ZRANGEBYSCORE", Views(Args(many.begin(), many.begin() + 2))).digest,
      "zrangebyscore invalidargcount");
  EXPECT_EQ(
      d.Digest(DigestCmdonly, "ZRANGEBYSCORE", Views(Args(many.begin(), many.begin() + 7))).digest,
      "zrangebyscore ?");
  EXPECT_EQ(
      d.Digest(DigestCmdonly, "ZRANGEBYSCORE", Views(Args(many.begin(), many.begin() + 8))).digest,
      "zrangebyscore invalidargcount");
  // No upper bound; with every retained position written the rest is one "?".
  EXPECT_EQ(d.Digest(DigestAggressive, "DEL", Views(many)).digest, "del k k k ?");
  // A keep-all command writes every argument.
  EXPECT_EQ(d.Digest(DigestAggressive, "BITPOS", Views({"a", "b", "c", "d"})).digest,
            "bitpos a b c d");
}

// Aggressive arguments are read a word at a time: every length around the
// word sizes, with what stops the letters at every place, against the rule
// applied a byte at a time. Each argument is a block of its own size, so a
// read past it is a fault under AddressSanitizer.
TEST(DigestTest, AggressiveArgumentsOfEveryLength) {
  auto rule = [](std::string_view a) {
    std::string out;
    std::size_t p = 0;
    for (; p < a.size() && std::isalpha(static_cast<unsigned char>(a[p])) != 0; ++p) {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(a[p])));
    }
    if (p == a.size()) return out;
    if (a[p] >= '0' && a[p] <= '9') return out + "?";
    if (a[p] != ' ' && a[p] != '\t') out += a[p];
    if (p + 1 < a.size()) out += '?';
    return out;
  };
  Digester fast, general(nullptr);
  for (std::size_t len = 1; len <= 25; ++len) {
    for (std::size_t stop = 0; stop <= len; ++stop) {
      for (char stopper : {'7', ':', ' ', '\t', '\xc1', '\0', '`', '{'}) {
        std::string text;
        for (std::size_t i = 0; i < len; ++i) text += "aBzZmQ"[i % 6];
        if (stop < len) text[stop] = stopper;
        std::unique_ptr<char[]> block(new char[len]);
        std::memcpy(block.get(), text.data(), len);
        const std::string_view arg(block.get(), len);
        const std::string want = "get " + rule(arg);
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(fast.Digest(DigestAggressive, "GET", {&arg, 1}).digest, want);
        EXPECT_EQ(general.Digest(DigestAggressive, " GET", {&arg, 1}).digest, want);
        // Kept among others: each piece starts where the last one ended.
        const std::string_view three[] = {arg, arg, arg};
        std::string del = "del " + rule(arg) + " " + rule(arg) + " " + rule(arg);
        while (del.ends_with(" ? ?")) del.resize(del.size() - 2);
        EXPECT_EQ(fast.Digest(DigestAggressive, "DEL", three).digest, del);
      }
    }
  }
}

// Arguments that are credentials never reach a digest, in any mode.
TEST(DigestTest, NoCredentialInDigest) {
  const std::vector<std::pair<std::string, Args>> cmds = {
      {"AUTH", {"hunter"}},
      {"AUTH", {"user", "hunter"}},
      {"auth", {"hunter"}},
      {"CONFIG", {"SET", "requirepass", "hunter"}},
      {"config", {"set", "masterauth", "hunter", "requirepass", "hunter"}},
      {"CONFIG SET", {"requirepass", "hunter"}},
      {"MIGRATE", {"h", "6379", "k", "0", "100", "AUTH", "hunter"}},
      {"migrate", {"h", "6379", "k", "0", "auth", "hunter"}},
      {"MIGRATE", {"h", "6379", "", "0", "AUTH2", "hunter", "hunter"}},
      {"MIGRATE", {"h", "6379", "", "AUTH2", "hunter", "hunter", "KEYS"}},
      {"MIGRATE h 6379 k 0 AUTH hunter", {}},
      {"HELLO", {"3", "AUTH", "hunter", "hunter"}},
  };
  Digester d;
  for (const auto& [c, a] : cmds) {
    for (DigestFlags mode : {0u, DigestAggressive, DigestHexterminator, DigestCmdonly}) {
      Digested r = d.Digest(mode, c, Views(a));
      EXPECT_EQ(r.digest.find("hunter"), std::string_view::npos)
          << c << " " << testing::PrintToString(a) << " mode " << mode << ": " << r.digest;
      EXPECT_EQ(r.digest.find("hunt"), std::string_view::npos) << r.digest;
    }
  }
  EXPECT_EQ(
      d.Digest(DigestAggressive, "MIGRATE", Views({"h", "1", "", "0", "AUTH2", "u", "p"})).digest,
      "migrate h ? \"\" ? auth? ?");
}

TEST(DigestTest, CollapsiblePrefixes) {
  PrefixGuard p({"order", ":user"});
  Digester d;
  struct Row {
    std::string arg, hex, aggressive;
  };
  for (const Row& r : std::vector<Row>{
           {"order12345", "get order?", "get order?"},
           {"orderabc:x", "get order?", "get orderabc:?"},
           {"order", "get order", "get order"},
           {"obj:user77:z", "get obj:user?", "get obj:?"},
           {"obj:username", "get obj:user?", "get obj:?"},
           // Only a word right after the delimiter of the prefix collapses.
           {"user7", "get user?", "get user?"},
           {"x-user7", "get x-user?", "get x-?"},
       }) {
    Args a = {r.arg};
    EXPECT_EQ(d.Digest(DigestHexterminator, "GET", Views(a)).digest, r.hex) << r.arg;
    EXPECT_EQ(d.Digest(DigestAggressive, "GET", Views(a)).digest, r.aggressive) << r.arg;
  }
}

TEST(DigestTest, PrefixRebuilds) {
  Digester d;
  Args a = {"a:b:c"};
  {
    // A lone delimiter is an empty prefix: the first word after it and all
    // behind collapse. Capitals and empty texts in the option are handled.
    PrefixGuard p({"", ":", "ORDER"});
    EXPECT_EQ(d.Digest(DigestHexterminator, "GET", Views(a)).digest, "get a:?");
    EXPECT_EQ(d.Digest(DigestHexterminator, "GET", Views({"orders:1"})).digest, "get order?");
    EXPECT_EQ(d.Digest(DigestHexterminator, "GET", Views({"a:"})).digest, "get a:");
  }
  EXPECT_EQ(d.Digest(DigestHexterminator, "GET", Views(a)).digest, "get a:?:?");
  {
    // Non-ASCII capitals are lowered in full; a kelvin sign becomes "k".
    PrefixGuard p(
        {"\xe2\x84\xaa"
         "ey"});
    EXPECT_EQ(d.Digest(DigestHexterminator, "GET", Views({"KEY99x"})).digest, "get key?");
  }
}

TEST(DigestTest, TableSizeAndShapes) {
  const redisCmdMapType& m = redisCmdMap();
  EXPECT_EQ(m.size(), 154u);
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::vector<std::int64_t>>> shapes;
  std::set<std::string> withSub;
  for (const auto& [name, e] : m) {
    shapes.insert({e.minArgs, e.maxArgs, e.digest});
    if (e.subCmd) withSub.insert(name);
    for (char c : name) EXPECT_TRUE(c >= 'a' && c <= 'z') << name;
  }
  EXPECT_EQ(shapes.size(), 35u);
  EXPECT_EQ(withSub, (std::set<std::string>{"client", "cluster", "command", "config", "debug",
                                            "object", "pubsub", "script"}));

  // One command of every shape.
  const std::uint32_t X = kNoBound;
  struct Row {
    const char* name;
    std::uint32_t min, max;
    std::vector<std::int64_t> keep;
  };
  const Row rows[] = {
      {"bgsave", 0, 0, {}},
      {"info", 0, 1, {-1}},
      {"script", 0, X, {0}},
      {"unsubscribe", 0, X, {0, 1, 2}},
      {"sync", 0, X, {}},
      {"zcard", 1, 1, {-1}},
      {"select", 1, 1, {}},
      {"slowlog", 1, 2, {0}},
      {"bitcount", 1, 3, {0}},
      {"scan", 1, 5, {1, 3}},
      {"sort", 1, X, {0}},
      {"watch", 1, X, {0, 1, 2}},
      {"psubscribe", 1, X, {}},
      {"zscore", 2, 2, {0}},
      {"slaveof", 2, 2, {-1}},
      {"bitpos", 2, 4, {-1}},
      {"set", 2, 5, {0, 2, 4}},
      {"sscan", 2, 6, {0, 2, 4}},
      {"evalsha", 2, X, {0}},
      {"pfmerge", 2, X, {0, 1, 2}},
      {"sunionstore", 2, X, {0, 1, 2, 3}},
      {"msetnx", 2, X, {0, 2, 4}},
      {"eval", 2, X, {}},
      {"substr", 3, 3, {0}},
      {"smove", 3, 3, {0, 1}},
      {"hincrbyfloat", 3, 3, {-1}},
      {"zrevrange", 3, 4, {0, 3}},
      {"zrevrangebylex", 3, 6, {0, 3}},
      {"zrevrangebyscore", 3, 7, {0, 3, 4}},
      {"zadd", 3, X, {0}},
      {"bitop", 3, X, {0, 1, 2, 3}},
      {"hmset", 3, X, {0, 1, 3, 5}},
      {"zunionstore", 3, X, {0, 2, 3}},
      {"linsert", 4, 4, {0, 1, 2}},
      {"migrate", 5, 7, {-1}},
  };
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::vector<std::int64_t>>> seen;
  for (const Row& r : rows) {
    auto it = m.find(std::string_view(r.name));
    ASSERT_NE(it, m.end()) << r.name;
    EXPECT_EQ(it->second.minArgs, r.min) << r.name;
    EXPECT_EQ(it->second.maxArgs, r.max) << r.name;
    EXPECT_EQ(it->second.digest, r.keep) << r.name;
    seen.insert({r.min, r.max, r.keep});
  }
  EXPECT_EQ(seen, shapes);

  EXPECT_EQ(m.at("command").subCmd->count(""), 1u);
  EXPECT_EQ(m.at("config").subCmd->size(), 4u);
  EXPECT_EQ(m.at("client").subCmd->count("setname"), 1u);
  EXPECT_FALSE(m.at("get").subCmd.has_value());
}

TEST(DigestTest, ModeNames) {
  EXPECT_EQ(DigestModeFromName("default"), DigestAggressive);
  EXPECT_EQ(DigestModeFromName("aggressive"), DigestAggressive);
  EXPECT_EQ(DigestModeFromName("hexterminator"), DigestHexterminator);
  EXPECT_EQ(DigestModeFromName("cmdonly"), DigestCmdonly);
  EXPECT_EQ(DigestModeFromName("Cmdonly"), std::nullopt);
}

}  // namespace
}  // namespace qm::core::digest::redis
