// The command processor: applies one queued request to the card table, consulting the card
// type table.
//
// The card and card type tables come freshly opened, no tag selected and not positioned; the
// queue table sits on the request record, which is only read (never moved, changed or marked).
// The first letter of "command" decides: "A" and "C" add or change a card, "D" deletes one,
// "I" adds to a named card field, anything else does nothing. A request that names no card (see
// namesCard) does nothing either, whatever its command. The result is 0 when the request
// has been dealt with (it then leaves the queue), StatusLockError when the card (or a new card)
// could not be locked or appended, StatusCardTypeError when the request's card type cannot be
// used; in both failure cases the request stays in the queue and is applied again later.
//
// Every change to the card record is made while this processor holds the record's lock, so a
// change never waits in the record buffer for a lock that another program keeps. Locks not
// released here end when the caller closes the card table.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "processing/cycle_host.h"
#include "store/kit.h"

namespace processing {

// Request fields copied to the card when they are not blank, in this order.
inline constexpr std::array<std::string_view, 6> requestCopyFields = {
    "desc", "strt_time", "strt_date", "exp_time", "exp_iry", "lic_ense1"};

// The card holder's details; the queue table may lack any of them.
inline constexpr std::array<std::string_view, 14> holderFields = {
    "last_name", "first_name", "str_eet",   "cit_y",  "post_code", "phone_home", "phone_bus",
    "lic_ense1", "lic_ense2",  "lic_ense3", "misc_1", "misc_2",    "misc_3",     "misc_4"};

// The add-value that copies the request's validity period to a monthly card unchanged.
inline constexpr int kFixedPeriodMarker = 12345;

int processCommand(store::Data4* card, store::Data4* cardType, store::Data4* queue,
                   CycleHost& host);

// Whether a "card_no" text names a card: after optional blanks and an optional sign it starts
// with a digit. A blank text, or one such as "ABCD" or ".5", names none; "0" names card 0.
bool namesCard(std::string_view cardNoText);

// Why the queue's current request, dealt with, applies nothing, in words for the operator; empty
// when it is applied. Decided from the request and the card table's fields alone, before it is
// handed over: a command the processor does not know, a request that names no card, an "I" that
// names a field the card table lacks or one that holds no number. processCommand returns 0 for
// each of them at once, without touching the card table.
std::string nothingToApply(store::Data4* queue, store::Data4* card);

// Copies the request's non-blank holder details to the current card record; a blank or
// missing holder field never clears the card's detail. Field lookups here report nothing.
void copyHolderDetails(store::Data4* queue, store::Data4* card);

// Adds the request's "ADD_VALUE" to the card field named by its "DESC". A name that matches no
// card field, or a field that holds no number, changes nothing. StatusLockError when another
// holder keeps the card record; 0 otherwise.
int addToNamedField(store::Data4* queue, store::Data4* card);

// True when the month of `second` directly follows that of `first` (December to January
// included); years are ignored. Both are calendar dates (days from 30 December 1899).
bool isNextMonth(double first, double second);

}  // namespace processing
