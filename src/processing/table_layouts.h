// The installation's three tables as a data folder holds them: the fields of the queue
// (cardquil), the cards (card) and the card types (cardtype), their tags, and the card types
// every installation starts with. Character fields that requests copy to cards have the same
// width in the queue and the card table. cardq init creates the tables from these.
#pragma once

#include <vector>

#include "store/schema.h"
#include "store/create_table.h"

namespace processing {

std::vector<store::FieldInfo> queueFields();
std::vector<store::FieldInfo> cardFields();
std::vector<store::FieldInfo> cardTypeFields();
// The tags of the production indexes: card_no on the cards, card_type on the card types (the
// queue has no index).
std::vector<store::TagSpec> cardTags();
std::vector<store::TagSpec> cardTypeTags();

struct CardType {
    int number;
    const char* description;
    bool monthly, debit, globalExpiry;
};
// The six card types every installation starts with.
const std::vector<CardType>& standardCardTypes();

}  // namespace processing
