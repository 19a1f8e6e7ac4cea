// The data folder from the registry: HKEY_LOCAL_MACHINE\SOFTWARE\Vashtorn\KM71\Setup, value
// DataPath, default "c:kmdata" (written back when the value cannot be read). The folder keeps
// the installation's Windows form; table names are mapped to files when they are opened.
#include <array>

#include "app/main_form.h"
#include "app/shell_rules.h"
#include "platform/registry/registry.h"

void TfrmMain::loadDataPath() {
    std::array<char, 128> buffer{};
    platform::readRegString("KM71", "Setup", "DataPath", "c:kmdata", buffer);
    dataPath = shell::dataPathFrom(buffer.data());  // the read leaves the text terminated
}
