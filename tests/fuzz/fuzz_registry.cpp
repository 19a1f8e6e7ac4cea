// Registry file parser under arbitrary bytes: nothing may crash, hang or read outside its
// input, and a document it reads must come back the same from its canonical form. A value set
// in the file's own text must read back as the document with that value set.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/registry/registry_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const platform::RegistryParseResult parsed = platform::parseRegistry(bytes);
    if (!parsed.ok) return 0;
    const std::string canonical = platform::formatRegistry(parsed.document);
    const platform::RegistryParseResult again = platform::parseRegistry(canonical);
    if (!again.ok || !(again.document == parsed.document)) std::abort();

    const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vashtorn\\KM71\\Setup";
    const platform::RegistryValue value{"DataPath", platform::kRegSz, std::string("c:kmdata\0", 9)};
    platform::RegistryDocument expected = parsed.document;
    platform::RegistryKey* stored = expected.findKey(key);
    if (stored == nullptr) {
        expected.keys.push_back(platform::RegistryKey{key, {}});
        stored = &expected.keys.back();
    }
    platform::setValue(*stored, value);
    if (const auto edited = platform::registryTextWithValue(bytes, key, value)) {
        const platform::RegistryParseResult reread = platform::parseRegistry(*edited);
        if (!reread.ok || !(reread.document == expected)) std::abort();
    }
    return 0;
}
