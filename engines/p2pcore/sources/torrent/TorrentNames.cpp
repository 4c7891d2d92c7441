#include "TorrentNames.h"

#include <libtorrent/bdecode.hpp>

namespace zenttorrent {
namespace {

// Elements in one file's path, in a v1 list or down the v2 tree. Nothing
// honest comes near it; making a deeper path's folders costs memory by the
// square of its depth (each missing parent is held whole while they are
// made): 2,000 elements took some 80 MB for a moment, which the thread's
// malloc arena may keep.
constexpr int kMaxPathElements = 64;
constexpr const char* kTooDeep = "the file tree is too deep";

// One element of a path, as the metadata has it.
bool SafeElement(lt::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

std::string CheckPath(const lt::bdecode_node& list) {
  if (list.type() != lt::bdecode_node::list_t) return {};
  if (list.list_size() > kMaxPathElements) return kTooDeep;
  for (int i = 0; i < list.list_size(); ++i) {
    const lt::bdecode_node element = list.list_at(i);
    if (element.type() != lt::bdecode_node::string_t || !SafeElement(element.string_value()))
      return "a file name leaves the stream's folder";
  }
  return {};
}

// The v2 tree: every key is a path element; the key "" holds a file.
std::string CheckTree(const lt::bdecode_node& tree, int depth) {
  if (tree.type() != lt::bdecode_node::dict_t) return {};
  if (depth > kMaxPathElements) return kTooDeep;
  for (int i = 0; i < tree.dict_size(); ++i) {
    const auto entry = tree.dict_at(i);
    if (entry.first.empty()) continue;
    if (!SafeElement(entry.first)) return "a file name leaves the stream's folder";
    const std::string bad = CheckTree(entry.second, depth + 1);
    if (!bad.empty()) return bad;
  }
  return {};
}

}  // namespace

std::string CheckMetadata(const lt::torrent_info& info, int maxInfoBytes, int maxPieceBytes) {
  const lt::span<const char> section = info.info_section();
  if (section.size() > maxInfoBytes) return "the info dictionary is too large";
  if (info.piece_length() <= 0 || info.piece_length() > maxPieceBytes) return "the pieces are too large";
  lt::error_code ec;
  const lt::bdecode_node dict = lt::bdecode(section, ec);
  if (ec || dict.type() != lt::bdecode_node::dict_t) return "the info dictionary does not decode";
  for (const char* key : {"name", "name.utf-8"}) {
    const lt::bdecode_node name = dict.dict_find_string(key);
    if (name && !SafeElement(name.string_value())) return "a file name leaves the stream's folder";
  }
  const lt::bdecode_node files = dict.dict_find_list("files");
  for (int i = 0; files && i < files.list_size(); ++i) {
    const lt::bdecode_node file = files.list_at(i);
    if (file.type() != lt::bdecode_node::dict_t) continue;
    for (const char* key : {"path", "path.utf-8"}) {
      const std::string bad = CheckPath(file.dict_find_list(key));
      if (!bad.empty()) return bad;
    }
  }
  return CheckTree(dict.dict_find_dict("file tree"), 0);
}

}  // namespace zenttorrent
