#include "request/destination.hpp"

#include <gtest/gtest.h>

namespace {

constexpr std::string_view origin = "http://h:8080";

struct destination_case {
    std::string_view prefix, origin, value;
    std::string expected; // empty: the value unchanged
};

TEST(MapDestination, OnlyTheMountsOwnUrlsReachTheUpstream) {
    const destination_case cases[] = {
        {"/app", origin, "http://h:8080/app/dav/dst.txt", "http://127.0.0.1:8011/dav/dst.txt"},
        {"/app", origin, "HTTP://H:8080/app/x", "http://127.0.0.1:8011/x"},
        {"/app", origin, "http://h:8080/app", "http://127.0.0.1:8011/"},
        {"/app", origin, "http://h:8080/app/", "http://127.0.0.1:8011/"},
        {"/app", origin, "http://h:8080/app?x=1", "http://127.0.0.1:8011/?x=1"},
        {"/app", origin, "/app/dav/a%20b?q#f", "http://127.0.0.1:8011/dav/a%20b?q#f"},
        {"/app", origin, "/app", "http://127.0.0.1:8011/"},
        // Another host, port, scheme or prefix is not the mount.
        {"/app", origin, "http://other:8080/app/x", ""},
        {"/app", origin, "http://h:80800/app/x", ""},
        {"/app", origin, "http://h:8080.evil.test/app/x", ""},
        {"/app", origin, "http://h:8080@evil.test/app/x", ""},
        {"/app", origin, "http://h/app/x", ""},
        {"/app", origin, "https://h:8080/app/x", ""},
        {"/app", origin, "http://h:8080/other/x", ""},
        {"/app", origin, "http://h:8080/application/x", ""},
        {"/app", origin, "/application", ""},
        {"/app", origin, "/app@evil.test/x", ""},
        {"/app", origin, "/APP/x", ""},
        {"/app", origin, "/ap", ""},
        {"/app", origin, "/dav/x", ""},
        {"/app", origin, "//h:8080/app/x", ""},
        {"/app", origin, "dst.txt", ""},
        {"/app", origin, "", ""},
        {"/app", origin, "http://127.0.0.1:8011/x", ""},
        // The prefix as a client may encode it; an encoded "/" is data.
        {"/app", origin, "/%61pp/x", "http://127.0.0.1:8011/x"},
        {"/app", origin, "http://h:8080/%61%70%70/x", "http://127.0.0.1:8011/x"},
        {"/my app", origin, "/my%20app/x", "http://127.0.0.1:8011/x"},
        {"/my app", origin, "/my app/x", "http://127.0.0.1:8011/x"},
        {"/a/b", origin, "/a%2Fb/x", ""},
        {"/a/b", origin, "/a%2fb/x", ""},
        {"/app", origin, "/%6/x", ""},
        {"/app", origin, "/%zzpp/x", ""},
        {"/app", origin, "/app%2Fx", ""},
        // The rest keeps the client's bytes, whatever they are.
        {"/app", origin, "/app/\x01\xff <x>%", "http://127.0.0.1:8011/\x01\xff <x>%"},
        {"/app", origin, "/app/../../x", "http://127.0.0.1:8011/../../x"},
        // Without the client's Host only the path form is known.
        {"/app", "", "http://h:8080/app/x", ""},
        {"/app", "", "/app/x", "http://127.0.0.1:8011/x"},
        // Mounted at the root, or with SCRIPT_NAME's slash.
        {"", origin, "/x", "http://127.0.0.1:8011/x"},
        {"", origin, "http://h:8080", "http://127.0.0.1:8011/"},
        {"", origin, "http://h:8080x/y", ""},
        {"", origin, "//evil.test/x", ""},
        {"/", origin, "/x", "http://127.0.0.1:8011/x"},
        {"/app/", origin, "/app/x", "http://127.0.0.1:8011/x"},
        {"/app/", origin, "/appx", ""},
    };
    for (const auto &c : cases) {
        const std::string expected = c.expected.empty() ? std::string(c.value) : c.expected;
        EXPECT_EQ(map_destination(c.value, {c.prefix, c.origin}), expected)
            << c.prefix << " " << c.value;
    }
}

TEST(MapIfTags, ResourceTagsMappedStateTokensAndEntityTagsKept) {
    const std::pair<std::string_view, std::string> cases[] = {
        {"<http://h:8080/app/a> (<urn:uuid:1> [\"e1\"])",
         "<http://127.0.0.1:8011/a> (<urn:uuid:1> [\"e1\"])"},
        {"</app/a> (<t1>) <http://h:8080/app/b> (Not <t2>) ([W/\"e<(>\"])",
         "<http://127.0.0.1:8011/a> (<t1>) <http://127.0.0.1:8011/b> (Not <t2>) ([W/\"e<(>\"])"},
        {"</app/a>(<t>)", "<http://127.0.0.1:8011/a>(<t>)"},
        // A tag elsewhere, and lists without a tag, stay.
        {"<http://other/app/a> (<t>)", ""},
        {"(<opaquelocktoken:x>) (Not [\"e\"])", ""},
        {"(<http://h:8080/app/a>)", ""},
        {"([\"</app/a>\"])", ""},
        {"", ""},
        // Not a well-formed list: nothing is mapped.
        {"</app/a", ""},
        {"</app/a> (<t1>", ""},
        {"</app/a> ([\"e1)", ""},
        {"</app/a> ((<t>))", ""},
        {"</app/a> <t>)", ""},
        {"</app/a> (<t)", ""},
    };
    for (const auto &[value, mapped] : cases)
        EXPECT_EQ(map_if_tags(value, {"/app", origin}),
                  mapped.empty() ? std::string(value) : mapped)
            << value;
}

TEST(AppendFieldValue, DestinationAndIfByNameInAnyCase) {
    struct field_case {
        std::string_view name, value;
        std::string line;
    };
    const field_case cases[] = {
        {"Destination", "/app/x", "N: http://127.0.0.1:8011/x"},
        {"DESTINATION", "/app/x", "N: http://127.0.0.1:8011/x"},
        {"destination", "/app/x", "N: http://127.0.0.1:8011/x"},
        {"If", "</app/x> (<t>)", "N: <http://127.0.0.1:8011/x> (<t>)"},
        {"iF", "</app/x> (<t>)", "N: <http://127.0.0.1:8011/x> (<t>)"},
        // If as a Destination, or the other way round, maps nothing.
        {"If", "/app/x", "N: /app/x"},
        {"Destination", "</app/x> (<t>)", "N: </app/x> (<t>)"},
        {"Destinations", "/app/x", "N: /app/x"},
        {"X-Destination", "/app/x", "N: /app/x"},
        {"Location", "/app/x", "N: /app/x"},
        {"If-Match", "</app/x> (<t>)", "N: </app/x> (<t>)"},
        {"I", "</app/x> (<t>)", "N: </app/x> (<t>)"},
    };
    for (const auto &c : cases) {
        std::string line = "N: ";
        append_field_value(line, c.name, c.value, {"/app", origin});
        EXPECT_EQ(line, c.line) << c.name;
    }
}

} // namespace
