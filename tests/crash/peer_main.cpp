// crash_peer: another program of the installation, for the crash harness. It acts on the
// tables with the lock protocol only, knowing nothing of our logs and ledger:
//   crash_peer touch CARD_TABLE TEXT              MISC_1 = TEXT on every live card
//   crash_peer take CARD_TABLE UNITS CARD_NO...   DEBIT_LEFT - UNITS on each card named
//   crash_peer pack QUEUE_TABLE                   removes the queue records marked deleted
//   crash_peer enqueue QUEUE_TABLE I|A CARD_NO VALUE ID
// Exit status 0 when everything was done.
#include <cstdlib>
#include <iostream>
#include <string>

#include "crash_harness.h"

int main(int argc, char** argv) {
    const std::string verb = argc > 2 ? argv[1] : "";
    bool ok = false;
    if (verb == "touch" && argc == 4) {
        ok = crash::peer::touchEveryCard(argv[2], argv[3]);
    } else if (verb == "take" && argc >= 4) {
        ok = true;
        for (int i = 4; i < argc; ++i)
            ok = crash::peer::changeCard(argv[2], std::strtod(argv[i], nullptr),
                                         -std::atoi(argv[3]), {}) &&
                 ok;
    } else if (verb == "pack" && argc == 3) {
        ok = crash::peer::packQueue(argv[2]);
    } else if (verb == "enqueue" && argc == 7) {
        ok = crash::peer::enqueue(argv[2], argv[3][0], std::strtod(argv[4], nullptr),
                                  std::atoi(argv[5]), argv[6]);
    } else {
        std::cerr << "usage: crash_peer touch|take|pack|enqueue ...\n";
        return 2;
    }
    return ok ? 0 : 1;
}
