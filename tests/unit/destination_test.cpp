#include "request/destination.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <vector>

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
        {"/a_b", origin, "/a%6zb/x", ""},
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

// The client's text with each "%XX" read as its byte, as a reader of the
// URL would; an encoded "/" stays "%2F", which no prefix holds.
std::string decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::string_view hex = "0123456789ABCDEF";
        const auto digit = [&](std::size_t at) {
            return at < text.size() ? hex.find(static_cast<char>(
                                          std::toupper(static_cast<unsigned char>(text[at]))))
                                    : hex.npos;
        };
        const auto high = digit(i + 1), low = digit(i + 2);
        if (text[i] == '%' && high != hex.npos && low != hex.npos && high * 16 + low != '/') {
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

TEST(MapDestination, AnyValueStaysOrIsTheUpstreamWithTheClientsTail) {
    // Random values near the mount's own, for a mount at /app, at the root
    // and at /a/b: a mapped one is the upstream's origin and a tail of the
    // value, behind exactly the mount's origin and prefix as a client may
    // write them.
    std::mt19937 random(22);
    // Pieces a value is made of, "|" between them.
    const std::string_view pieces = "/|//|/app|/APP|app|/a|b|%61|%2F|%2f|%|http://h:8080|"
                                    "HTTP://H:8080|https://h:8080|http://h|:|8080|?|#|<|>|@|.| |"
                                    "\x01|\xff";
    std::vector<std::string_view> piece;
    for (std::size_t at = 0; at != std::string_view::npos;) {
        const auto bar = pieces.find('|', at);
        piece.push_back(pieces.substr(at, bar == std::string_view::npos ? bar : bar - at));
        at = bar == std::string_view::npos ? bar : bar + 1;
    }
    const std::string_view upstream = "http://127.0.0.1:8011";
    for (const std::string_view prefix : {"/app", "", "/a/b"}) {
        for (int round = 0; round < 50000; ++round) {
            std::string value;
            for (auto n = random() % 7; n > 0; --n)
                value.append(piece[random() % piece.size()]);
            const std::string mapped = map_destination(value, {prefix, origin});
            if (mapped == value) continue;
            ASSERT_EQ(mapped.substr(0, upstream.size() + 1), std::string(upstream) + "/") << value;
            std::string_view tail = std::string_view(mapped).substr(upstream.size());
            if (value.size() < tail.size() || value.substr(value.size() - tail.size()) != tail)
                tail.remove_prefix(1); // the "/" put in front of an empty path or a query
            ASSERT_EQ(value.substr(value.size() - tail.size()), tail) << value;
            ASSERT_TRUE(tail.empty() || tail[0] == '/' || tail[0] == '?' || tail[0] == '#')
                << value;
            // The scheme and host compare without regard to case, the path
            // does not; "//" begins another host, not a path.
            std::string head = decoded(value.substr(0, value.size() - tail.size()));
            const bool absolute = value[0] != '/';
            for (std::size_t i = 0; absolute && i < head.size() && i < origin.size(); ++i)
                head[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(head[i])));
            ASSERT_EQ(head, absolute ? std::string(origin) + std::string(prefix) : prefix) << value;
            ASSERT_NE(value.substr(0, 2), "//") << value;
        }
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
