// Structural check of one tree of an index file, level by level from the root.
//
// Reports, one line each: pages that do not decode; attributes (root flag on the root only,
// one node kind per level, so all leaves at one depth); key counts; leaf free space, bit widths
// and masks, first-entry dup and unused bytes; the order of (key, record number) across the
// whole leaf level; duplicate keys in a unique tree; interior entries that differ from their
// child's last entry; child offsets that are invalid, shared or cyclic; and left/right chains
// that are not exact on every level. Every page is visited at most once, so the check ends on
// any input. An empty list means the tree is sound.
#pragma once

#include <string>
#include <vector>

#include "store/cdx/page_store.h"
#include "store/cdx/tree.h"

namespace store::cdx {

std::vector<std::string> verifyTree(PageStore& store, CdxCounters& counters, const TreeRef& ref,
                                    std::size_t maxFaults = 50);

}  // namespace store::cdx
