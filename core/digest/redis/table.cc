/*
 * Builds the command table once from two static lists. kShapes groups commands that share
 * argument-count bounds and retained positions, and kSubcommands lists the subcommand names for
 * some of them. Build first turns every shape's blank-separated names into map entries, then
 * attaches each subcommand set to an entry that must already exist. redisCmdMap builds the map on
 * its first call and afterwards only hands out a const reference to it.
 */
#include "core/digest/redis/table.h"

#include <initializer_list>
#include <sstream>

namespace qm::core::digest::redis {
namespace {

// As the only retained position, this value keeps every argument, e.g. {kAll} for "get" keeps the
// key.
constexpr std::int64_t kAll = -1;

// One shape: the count bounds, the retained positions and its commands
// (blank separated; a trailing '*' marks a command with subcommands).
struct Shape {
  std::uint32_t min, max;
  std::initializer_list<std::int64_t> keep;
  const char* commands;
};

const Shape kShapes[] = {
    {0,
     0,
     {},
     "bgrewriteaof bgsave cluster* dbsize discard exec flushall flushdb lastsave monitor multi "
     "ping quit randomkey role save time unwatch"},
    {0, 1, {kAll}, "debug* info shutdown"},
    {0, kNoBound, {0}, "client* config* script*"},
    {0, kNoBound, {0, 1, 2}, "unsubscribe"},
    {0, kNoBound, {}, "command* pubsub* punsubscribe sync"},
    {1,
     1,
     {kAll},
     "decr dump exists get hgetall hkeys hlen hvals incr llen lpop object* persist pttl rpop "
     "scard smembers spop strlen ttl type zcard"},
    {1, 1, {}, "auth echo keys select"},
    {1, 2, {0}, "slowlog srandmember"},
    {1, 3, {0}, "bitcount"},
    {1, 5, {1, 3}, "scan"},
    {1, kNoBound, {0}, "sort"},
    {1, kNoBound, {0, 1, 2}, "del mget pfcount sdiff sinter subscribe sunion watch"},
    {1, kNoBound, {}, "psubscribe"},
    {2,
     2,
     {0},
     "append decrby expire expireat getbit getset incrby incrbyfloat lindex lpushx pexpire "
     "pexpireat publish rpushx setnx sismember zrank zrevrank zscore"},
    {2, 2, {kAll}, "hexists hget move rename renamenx rpoplpush slaveof"},
    {2, 4, {kAll}, "bitpos"},
    {2, 5, {0, 2, 4}, "set"},
    {2, 6, {0, 2, 4}, "hscan sscan zscan"},
    {2, kNoBound, {0}, "evalsha lpush pfadd rpush sadd srem zrem"},
    {2, kNoBound, {0, 1, 2}, "blpop brpop hdel hmget pfmerge"},
    {2, kNoBound, {0, 1, 2, 3}, "sdiffstore sinterstore sunionstore"},
    {2, kNoBound, {0, 2, 4}, "mset msetnx"},
    {2, kNoBound, {}, "eval"},
    {3,
     3,
     {0},
     "getrange lrange lrem lset ltrim psetex restore setbit setex setrange substr zcount zincrby "
     "zlexcount zremrangebylex zremrangebyrank zremrangebyscore"},
    {3, 3, {0, 1}, "hincrby hset hsetnx smove"},
    {3, 3, {kAll}, "brpoplpush hincrbyfloat"},
    {3, 4, {0, 3}, "zrange zrevrange"},
    {3, 6, {0, 3}, "zrangebylex zrevrangebylex"},
    {3, 7, {0, 3, 4}, "zrangebyscore zrevrangebyscore"},
    {3, kNoBound, {0}, "zadd"},
    {3, kNoBound, {0, 1, 2, 3}, "bitop"},
    {3, kNoBound, {0, 1, 3, 5}, "hmset"},
    {3, kNoBound, {0, 2, 3}, "zinterstore zunionstore"},
    {4, 4, {0, 1, 2}, "linsert"},
    {5, 7, {kAll}, "migrate"},
};

struct Subcommands {
  const char* command;
  std::initializer_list<const char*> names;  // "" makes the subcommand optional
};

const Subcommands kSubcommands[] = {
    {"client", {"getname", "kill", "list", "pause", "setname"}},
    {"cluster", {"slots"}},
    {"command", {"count", "getkeys", "info", ""}},
    {"config", {"get", "resetstat", "rewrite", "set"}},
    {"debug", {"object", "segfault"}},
    {"object", {"refcount", "encoding", "idletime"}},
    {"pubsub", {"channels", "numsub", "numpat"}},
    {"script", {"exists", "flush", "kill", "load"}},
};

redisCmdMapType Build() {
  // 154 is only the initial bucket count, the same as the number of commands the shapes list.
  redisCmdMapType m(154);
  for (const Shape& sh : kShapes) {
    std::istringstream names(sh.commands);
    std::string name;
    while (names >> name) {
      // A trailing '*' is dropped from the key, so "cluster*" is stored as "cluster". A name
      // listed in two shapes would end up with the later shape's values.
      redisCmdType& e = m[name.back() == '*' ? name.substr(0, name.size() - 1) : name];
      e.minArgs = sh.min;
      e.maxArgs = sh.max;
      // Positions are copied in the order written, which must be ascending.
      e.digest.assign(sh.keep.begin(), sh.keep.end());
    }
  }
  for (const Subcommands& sc : kSubcommands) {
    // at() throws if the command is not in kShapes, so each entry here needs a matching shape.
    // emplace() replaces any earlier set.
    redisSubcmdType& subs = m.at(sc.command).subCmd.emplace();
    // An "" name, as for "command", makes the subcommand optional.
    for (const char* n : sc.names) subs.emplace(n, 1);
  }
  return m;
}

}  // namespace

const redisCmdMapType& redisCmdMap() {
  // Local static initialisation runs once, even if the first calls come from several threads at
  // once.
  static const redisCmdMapType* m = new redisCmdMapType(Build());
  return *m;
}

}  // namespace qm::core::digest::redis
