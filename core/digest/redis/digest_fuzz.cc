// Digests and sample texts of arbitrary commands: no fault, no read out of
// bounds, and ids that always match their digest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/redis/digest.h"
#include "core/digest/redis/words.h"
#include "core/ident/ident.h"

namespace dr = qm::core::digest::redis;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static dr::Digester* digester = [] {
    qm::core::digest::SetCollapsibleIdPrefix({"order", ":user", "-", "\xc3\x89T"});
    dr::ProcessCollapsibleSubpartPrefixes();
    return new dr::Digester(new qm::core::ident::IdCache(64));
  }();
  // The command text, then the arguments, separated by NUL bytes.
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t cut = in.find('\0');
    parts.push_back(in.substr(0, cut));
    if (cut == std::string_view::npos) break;
    in.remove_prefix(cut + 1);
  }
  std::string_view command = parts[0];
  std::span<const std::string_view> args(parts.data() + 1, parts.size() - 1);
  // A blank before the command text leaves its words as they are but takes
  // the general road: both roads must agree.
  static dr::Digester* general = new dr::Digester(nullptr);
  const std::string blanked = " " + std::string(command);
  bool credentials = false;
  bool known = false;
  for (dr::DigestFlags mode :
       {0u, dr::DigestAggressive, dr::DigestHexterminator, dr::DigestCmdonly}) {
    dr::Digested r = digester->Digest(mode, command, args);
    if (r.verb.empty() != r.digest.empty()) std::abort();
    if (!r.digest.empty() && r.id != qm::core::ident::IDFromString(r.digest)) std::abort();
    if (r.digest.ends_with(" ? ?")) std::abort();
    const std::string verb(r.verb), digest(r.digest);
    dr::Digested g = general->Digest(mode, blanked, args);
    if (g.verb != verb || g.digest != digest || g.credentials != r.credentials) std::abort();
    credentials = r.credentials;
    known = !r.verb.empty();
  }
  std::string text = dr::SampleText(command, args);
  // The words the event record writes itself where no trimming is needed.
  const dr::JoinedWords joined{command, args};
  if (known && !credentials && joined.Trimmed()) {
    std::string direct(joined.Size(), '\0');
    if (joined.Write(direct.data()) != direct.data() + direct.size() || direct != text) {
      std::abort();
    }
  }
  // The command text as an inline line: its words never outgrow the line.
  static std::string storage;
  static std::vector<std::string_view> words;
  if (dr::SplitInlineArgs(command, storage, words)) {
    std::size_t total = 0;
    for (std::string_view w : words) total += w.size();
    if (total > command.size()) std::abort();
  } else if (!words.empty()) {
    std::abort();
  }
  return 0;
}
