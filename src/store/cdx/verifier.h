// Structural check of one tree of an index file, level by level from the root.
//
// Reports, one line each, what breaks readers or writers: pages that do not decode (among
// them a leaf whose free-space count is not exact); attributes (root flag on the root only,
// one node kind per level, so all leaves at one depth); key counts; leaf bit widths and masks
// and the first entry's dup; the order of (key, record number) across the whole leaf level;
// duplicate keys in a unique tree; interior entries that differ from their child's last entry;
// child offsets that are invalid, shared or cyclic; and left/right chains that are not exact on
// every level. Every page is visited at most once, so the check ends on any input. An empty
// list means the tree is sound.
//
// What valid writers leave behind is accepted: bytes in the unused middle of a page that are
// not zero (other engines do not clear them), pages that no tree reaches, a free-page list in
// use. A fault about the tree's header or root offset begins with kHeaderFault: a rebuild of
// the tree cannot repair it, as it keeps the header and the root where they are; every other
// fault a rebuild repairs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/cdx/page_store.h"
#include "store/cdx/tree.h"

namespace store::cdx {

inline constexpr std::string_view kHeaderFault = "header: ";

std::vector<std::string> verifyTree(PageStore& store, CdxCounters& counters, const TreeRef& ref,
                                    std::size_t maxFaults = 50);

}  // namespace store::cdx
