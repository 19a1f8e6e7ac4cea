#include "store/create_table.h"

#include <system_error>

#include "platform/os/clock.h"
#include "platform/os/file.h"
#include "platform/os/paths.h"
#include "store/cdx/index_file.h"
#include "store/format/dbf_header.h"
#include "store/kit/tag_definition.h"
#include "store/error_locations.h"

namespace store {

int createTable(Code4& code, std::string_view name, const std::vector<FieldInfo>& fields,
                const std::vector<TagSpec>& tags, TableVariant variant) {
    const std::filesystem::path path = platform::mapTableName(name, "dbf");
    const std::filesystem::path indexPath = platform::companionFile(path, "cdx");
    TableSchema schema;
    schema.variant = variant;
    schema.version = variant == TableVariant::VisualFoxPro ? 0x30 : 0x03;
    schema.fields = fields;
    schema.tableFlags = tags.empty() ? 0 : 0x01;
    const platform::LocalDate today = platform::localToday();
    schema.updateYear = static_cast<std::uint8_t>(today.year - 1900);
    schema.updateMonth = static_cast<std::uint8_t>(today.month);
    schema.updateDay = static_cast<std::uint8_t>(today.day);
    std::string header = buildTableHeader(&schema);
    if (variant == TableVariant::Classic) header.push_back('\x1A');

    // Every tag's key length comes from its expression, checked before anything is written.
    std::vector<cdx::TagDefinition> definitions;
    for (const TagSpec& tag : tags) {
        std::string why;
        cdx::TagDefinition asked{tag.name,       0,          tag.unique, tag.descending,
                                 tag.expression, tag.filter, false};
        std::optional<cdx::TagDefinition> d = tagDefinitionFor(std::move(asked), schema, &why);
        if (!d)
            return code.reportError(e4::index, loc::kCreateTag, "create",
                                    {path.string(), tag.name, why});
        definitions.push_back(std::move(*d));
    }

    platform::Error error;
    platform::File table = platform::File::create(path, &error);
    if (!table.isOpen())
        return code.reportError(
            error.kind == platform::ErrorKind::AccessDenied ? e4::access : e4::open,
            loc::kCreateOpen, "create", {path.string(), error.message()});
    bool ok = table.writeAt(0, header);
    if (ok && !definitions.empty()) {
        platform::File index = platform::File::create(indexPath, &error);
        ok = index.isOpen() && cdx::IndexFile::create(index, definitions) == Status::Kind::Ok;
        if (!ok && index.isOpen()) {
            index.close();
            std::error_code ec;
            std::filesystem::remove(indexPath, ec);
        }
    }
    if (!ok) {
        table.close();
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return code.reportError(e4::write, loc::kCreateWrite, "create", {path.string()});
    }
    return 0;
}

}  // namespace store
