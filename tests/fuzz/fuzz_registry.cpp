// Registry file parser under arbitrary bytes: nothing may crash, hang or read outside its
// input, and a document it reads must come back the same from its canonical form.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/registry_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const platform::RegistryParseResult parsed = platform::parseRegistry(bytes);
    if (!parsed.ok) return 0;
    const std::string canonical = platform::formatRegistry(parsed.document);
    const platform::RegistryParseResult again = platform::parseRegistry(canonical);
    if (!again.ok || !(again.document == parsed.document)) std::abort();
    return 0;
}
