/*
 * Walks JSON text once, counting the arrays and objects open at once and failing as soon as that
 * count passes maxDepth; a flag tracks being inside a string, so quoted brackets never count.
 */
#include "runtime/jsondepth.h"

#include "runtime/format.h"

namespace qm::runtime {

Status CheckJSONDepth(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > maxDepth) {
          return Fail(Format("JSON nested deeper than %d levels", maxDepth));
        }
        break;
      case ']':
      case '}':
        // A stray closer is the parser's to refuse.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace qm::runtime
