// Resource identifiers of card-quillon.exe: the three status pictures, idle first (it is also
// the program's main icon).
#pragma once

#define kIconIdle 101
#define kIconProcessing 102
#define kIconError 103
