#include "store/kit/data4.h"

#include <cassert>

namespace store {

void Data4::reopen(platform::File openFile, bool openReadOnly,
                   platform::FileIdentity openIdentity) {
    JournaledTable::reopen(std::move(openFile), openReadOnly, openIdentity);
    fields_.clear();
    for (const FieldInfo& info : schema().fields) fields_.push_back(Field4{this, &info});
    tags_.clear();
    selectedTag_ = -1;
    tagPlace_.tag = -1;
}

void Data4::makeTags(int count) {
    tags_.clear();
    for (int i = 0; i < count; ++i) tags_.push_back(Tag4{this, i});
}

void Data4::noteTagPlace(int tag, const std::string& storedKey, std::string recordKey) {
    assert(tag >= 0 && tag < static_cast<int>(tags_.size()) && "a tag of this index");
    tagPlace_.tag = tag;
    tagPlace_.recordNumber = recordNumber();
    tagPlace_.storedKey = storedKey;
    tagPlace_.recordKey = std::move(recordKey);
}

void Data4::closeDown() {
    tags_.clear();
    JournaledTable::closeDown();
}

}  // namespace store
