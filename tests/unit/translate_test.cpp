#include "command_line.hpp"
#include "request/mount.hpp"
#include "request/translate.hpp"
#include "text/field_text.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <variant>
#include <vector>

namespace {

using var = cgi_vars::var;

var value_of(const char *text) {
    return text ? var(text) : std::nullopt;
}

// plan_request for a CGI program with these environment entries, in their
// order, and the three variables as given (null: not set).
request_plan plan_of(const char *query, const char *method, const char *length,
                     std::vector<std::string> env, way_in way = way_in::cgi) {
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    cgi_vars vars = read_cgi_vars(envp.data());
    vars.query = value_of(query);
    vars.method = value_of(method);
    vars.content_length = value_of(length);
    return plan_request(vars, way);
}

// What a plan does, as the tables name it.
enum class request_action { refuse, get, post, ignore, mount };

request_action action_of(const request_plan &plan) {
    if (const auto *answer = std::get_if<own_answer>(&plan.action))
        return answer->kind == own_answer_kind::bad_request ? request_action::refuse
                                                            : request_action::ignore;
    const auto &request = std::get<upstream_request>(plan.action);
    if (request.style == request_style::proxy) return request_action::mount;
    return request.method == "POST" ? request_action::post : request_action::get;
}

std::string url_of(const request_plan &plan) {
    const auto *request = std::get_if<upstream_request>(&plan.action);
    return request ? request->url : "";
}

constexpr std::int64_t no_body = -2;

// The body's size; -1 when it is read to the end, no_body when none goes.
std::int64_t body_size_of(const request_plan &plan) {
    const auto *request = std::get_if<upstream_request>(&plan.action);
    if (!request) return no_body;
    switch (request->body.extent) {
    case body_extent::none:
        return no_body;
    case body_extent::to_end:
        return -1;
    case body_extent::sized:
        break;
    }
    return request->body.size;
}

std::vector<std::string> header_lines(const request_plan &plan) {
    std::vector<std::string> lines;
    const auto *request = std::get_if<upstream_request>(&plan.action);
    for (const curl_slist *item = request ? request->headers.get() : nullptr; item;
         item = item->next)
        lines.emplace_back(item->data);
    return lines;
}

struct path_case {
    std::string query;
    std::optional<std::string> expected;
};

TEST(ExtractPath, FindsCutsAndTurnsTheFirstAmpersand) {
    const std::string long_value = "/" + std::string(599, 'x');
    const path_case cases[] = {
        {"path=/status", "/status"},
        {"id=7&path=/a&b=1", "/a?b=1"},
        {"path=/a&b=1&c=2", "/a?b=1&c=2"},
        {"path=", ""},
        {"path=   ", ""},
        {"path=  /lead", "/lead"},
        // Any white space before the value is skipped as a space is.
        {"path=\t/tab", "/tab"},
        {"path=\n\v\f\r /all", "/all"},
        {"path=\t&x=1", "?x=1"},
        {"path=/a b&c=1", "/a"},
        {"path= &x=1", "?x=1"},
        {"xpath=/plain-text-search", "/plain-text-search"},
        {"path=/one&path=/two", "/one?path=/two"},
        {"path=noslash", "noslash"},
        {"path=/a\tb", "/a"},
        {"", std::nullopt},
        {"id=7&page=2", std::nullopt},
        {"PATH=/upper", std::nullopt},
        {"path=" + long_value, long_value.substr(0, 511)},
        {"path=" + long_value.substr(0, 511) + "&x=1", long_value.substr(0, 511)},
        {"path=" + long_value.substr(0, 510) + "&x=1", long_value.substr(0, 510) + "?"},
    };
    for (const auto &c : cases) {
        const std::optional<std::string> path = extract_path(c.query);
        EXPECT_EQ(path, c.expected) << c.query;
        // The text ends where the value ends: nothing was written past it.
        if (path) {
            EXPECT_EQ(std::strlen(path->c_str()), path->size()) << c.query;
        }
    }
}

struct header_case {
    std::string entry;
    header_verdict verdict;
    std::string line;
};

TEST(HeaderLine, EntriesBecomeLinesInTheirOwnForm) {
    const std::string addr47(47, '1');
    const header_case cases[] = {
        {"HTTP_HOST=example.org:8080", header_verdict::append, "HOST:example.org:8080"},
        {"HTTP_ACCEPT_LANGUAGE=en", header_verdict::append, "ACCEPT_LANGUAGE:en"},
        {"HTTP_X=a=b", header_verdict::append, "X:a=b"},
        {"HTTP_EMPTY=", header_verdict::append, "EMPTY:"},
        {"CONTENT_TYPE=text/plain", header_verdict::append, "Content-Type:text/plain"},
        {"CONTENT_TYPE=", header_verdict::append, "Content-Type:"},
        {"CONTENT_TYPE_EXTRA=x", header_verdict::append, "Content-Type_EXTRA:x"},
        {"REMOTE_ADDR=10.1.2.3", header_verdict::append, "X-Forwarded-For:10.1.2.3"},
        {"REMOTE_ADDR=" + addr47, header_verdict::append, "X-Forwarded-For:" + addr47},
        {"REMOTE_ADDR=" + addr47 + "1", header_verdict::refuse, ""},
        {"REMOTE_ADDR=::ffff:127.0.0.1", header_verdict::append,
         "X-Forwarded-For:::ffff:127.0.0.1"},
        {"HTTP_X=a\r\nEvil: 1", header_verdict::skip, ""},
        {"HTTP_X=a\nb", header_verdict::skip, ""},
        {"CONTENT_TYPE=a\rb", header_verdict::skip, ""},
        {"REMOTE_ADDR=1\n" + addr47, header_verdict::skip, ""},
        {"HTTP_NOEQUALS", header_verdict::skip, ""},
        {"REMOTE_ADDR", header_verdict::skip, ""},
        {"CONTENT_LENGTH=5", header_verdict::skip, ""},
        {"QUERY_STRING=path=/", header_verdict::skip, ""},
        {"http_host=x", header_verdict::skip, ""},
        // Hop-by-hop fields end at the web server.
        {"HTTP_CONNECTION=close, X-Forwarded-For", header_verdict::skip, ""},
        {"HTTP_UPGRADE=websocket", header_verdict::skip, ""},
        {"HTTP_TE=trailers", header_verdict::skip, ""},
        {"HTTP_CONNECTION", header_verdict::skip, ""},
        {"HTTP_TEST=1", header_verdict::append, "TEST:1"},
        {"HTTP_TE_X=1", header_verdict::append, "TE_X:1"},
        {"HTTP_CONNECTIONS=1", header_verdict::append, "CONNECTIONS:1"},
        {"HTTP_KEEP_ALIVE=300", header_verdict::append, "KEEP_ALIVE:300"},
        {"HTTP_PROXY_CONNECTION=x", header_verdict::append, "PROXY_CONNECTION:x"},
        // Only the spelling web servers make: others were never dropped.
        {"HTTP_connection=close", header_verdict::append, "connection:close"},
        {"HTTP_Te=trailers", header_verdict::append, "Te:trailers"},
        // A name no web server makes: "-" would read as the framing field's.
        {"HTTP_CONTENT-LENGTH=40", header_verdict::skip, ""},
        {"HTTP_TRANSFER-ENCODING=chunked", header_verdict::skip, ""},
        {"HTTP_X-", header_verdict::skip, ""},
        {"HTTP_COL:ON=1", header_verdict::skip, ""},
        {"HTTP_SP ACE=1", header_verdict::skip, ""},
        {"HTTP_TAB\tX=1", header_verdict::skip, ""},
        {"HTTP_Q\"T=1", header_verdict::skip, ""},
        {"HTTP_\xc3\xa9=1", header_verdict::skip, ""},
        {"HTTP_A(B)=1", header_verdict::skip, ""},
        // Other token characters stay (Caddy passes them), lower case too.
        {"HTTP_X.DOT=1", header_verdict::append, "X.DOT:1"},
        {"HTTP_X!#$%&'*+.^_`|~=1", header_verdict::append, "X!#$%&'*+.^_`|~:1"},
        {"HTTP_content_length=40", header_verdict::append, "content_length:40"},
        {"HTTP_X=a-b:c d", header_verdict::append, "X:a-b:c d"},
    };
    for (const auto &c : cases) {
        const header_result r = header_line(c.entry);
        EXPECT_EQ(r.verdict, c.verdict) << c.entry;
        EXPECT_EQ(r.line, c.line) << c.entry;
    }
}

TEST(ParseContentLength, ReadsLikeAtoiWithinTheInt32Range) {
    const std::pair<const char *, std::optional<std::int32_t>> cases[] = {
        {"123", 123},
        {"", 0},
        {"   ", 0},
        {"abc", 0},
        {"0x10", 0},
        {" \t\n+42", 42},
        {"-1", -1},
        {"-7", -7},
        {"12abc", 12},
        {"1 2", 1},
        {"+", 0},
        {"--5", 0},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999999999", std::nullopt},
        {"0000000000000000000000000007", 7},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(parse_content_length(text), expected) << text;
}

} // namespace

namespace {

struct plan_case {
    const char *name;
    const char *query;
    const char *method;
    const char *length;
    std::vector<std::string> env;
    request_action action;
    std::string url;
    std::int64_t body_size = 0; // for a POST; -1: read to the end of the input
};

TEST(PlanRequest, DecidesTheTransferOrTheRefusal) {
    const std::string long_addr = "REMOTE_ADDR=" + std::string(48, '9');
    const std::string long_path = "path=/" + std::string(171, '+');
    const std::string huge_query = "path=/big&" + std::string(1 << 20, 'q');
    // The "&" right behind a 511-character value is past the cut.
    const std::string amp_past_cut = "path=/" + std::string(510, 'a') + "&";
    const plan_case cases[] = {
        {"get", "path=/status", "GET", nullptr, {}, request_action::get, "127.0.0.1:8011/status"},
        {"getx is get",
         "path=/a&b=1",
         "GETX",
         nullptr,
         {},
         request_action::get,
         "127.0.0.1:8011/a?b=1"},
        {"posted is post",
         "path=/p",
         "POSTED",
         "5",
         {},
         request_action::post,
         "127.0.0.1:8011/p",
         5},
        {"chunked upload, empty length: read to the end",
         "path=/p",
         "POST",
         "",
         {"HTTP_TRANSFER_ENCODING=gzip, Chunked "},
         request_action::post,
         "127.0.0.1:8011/p",
         -1},
        {"chunked upload with a length keeps it",
         "path=/p",
         "POST",
         "7",
         {"HTTP_TRANSFER_ENCODING=chunked"},
         request_action::post,
         "127.0.0.1:8011/p",
         7},
        {"empty length without chunked is 0",
         "path=/p",
         "POST",
         "",
         {"HTTP_TRANSFER_ENCODING=chunkedx", "HTTP_X_TRANSFER_ENCODING=chunked"},
         request_action::post,
         "127.0.0.1:8011/p",
         0},
        {"the last transfer coding field is the one read",
         "path=/p",
         "POST",
         "",
         {"HTTP_TRANSFER_ENCODING=chunked", "HTTP_TRANSFER_ENCODING=gzip"},
         request_action::post,
         "127.0.0.1:8011/p",
         0},
        {"a negative length is not known",
         "path=/p",
         "POST",
         "-7",
         {},
         request_action::post,
         "127.0.0.1:8011/p",
         -1},
        {"blank length is not empty",
         "path=/p",
         "POST",
         " ",
         {"HTTP_TRANSFER_ENCODING=chunked"},
         request_action::post,
         "127.0.0.1:8011/p",
         0},
        {"chunked upload without a length is refused",
         "path=/p",
         "POST",
         nullptr,
         {"HTTP_TRANSFER_ENCODING=chunked"},
         request_action::refuse,
         ""},
        {"empty path value", "path=", "GET", nullptr, {}, request_action::get, "127.0.0.1:8011"},
        // Behind the port, anything but "/" or "?" would leave the authority.
        {"no slash", "path=x", "GET", nullptr, {}, request_action::refuse, ""},
        {"more port digits", "path=0", "GET", nullptr, {}, request_action::refuse, ""},
        {"encoded at sign", "path=%40evil/x", "GET", nullptr, {}, request_action::refuse, ""},
        {"dot then a host", "path=.evil.test/x", "POST", "0", {}, request_action::refuse, ""},
        {"no slash, not forwarded either",
         "path=x",
         "HEAD",
         nullptr,
         {},
         request_action::refuse,
         ""},
        {"query alone", "path=?a=1", "GET", nullptr, {}, request_action::get, "127.0.0.1:8011?a=1"},
        {"ampersand first",
         "path=&a=1",
         "GET",
         nullptr,
         {},
         request_action::get,
         "127.0.0.1:8011?a=1"},
        {"encoded slash first",
         "path=%2Fa",
         "GET",
         nullptr,
         {},
         request_action::get,
         "127.0.0.1:8011/a"},
        {"head ignored", "path=/", "HEAD", nullptr, {}, request_action::ignore, ""},
        {"1 MiB query",
         huge_query.c_str(),
         "GET",
         nullptr,
         {},
         request_action::get,
         "127.0.0.1:8011/big?" + std::string(506, 'q')},
        {"no query", nullptr, "GET", nullptr, {}, request_action::refuse, ""},
        {"no path=", "id=7", "GET", nullptr, {}, request_action::refuse, ""},
        {"no method", "path=/", nullptr, nullptr, {}, request_action::refuse, ""},
        {"post without length", "path=/", "POST", nullptr, {}, request_action::refuse, ""},
        {"post with huge length", "path=/", "POST", "4294967296", {}, request_action::refuse, ""},
        {"long address", "path=/", "GET", nullptr, {long_addr}, request_action::refuse, ""},
        {"long address, other method",
         "path=/",
         "PUT",
         nullptr,
         {long_addr},
         request_action::refuse,
         ""},
        {"path over its room", long_path.c_str(), "GET", nullptr, {}, request_action::refuse, ""},
        {"ampersand just past the cut",
         amp_past_cut.c_str(),
         "GET",
         nullptr,
         {},
         request_action::get,
         "127.0.0.1:8011/" + std::string(510, 'a')},
    };
    for (const auto &c : cases) {
        const request_plan plan = plan_of(c.query, c.method, c.length, c.env);
        EXPECT_EQ(action_of(plan), c.action) << c.name;
        EXPECT_EQ(url_of(plan), c.url) << c.name;
        const std::int64_t body_size = c.action == request_action::post ? c.body_size : no_body;
        EXPECT_EQ(body_size_of(plan), body_size) << c.name;
    }
}

TEST(PlanRequest, ForwardsHeaderLinesInEnvironmentOrder) {
    const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
        {{"HTTP_B=2", "PATH=/bin", "HTTP_A=1", "REMOTE_ADDR=10.1.2.3", "CONTENT_TYPE=text/plain",
          "HTTP_BAD=x\r\ny: z"},
         {"B:2", "A:1", "X-Forwarded-For:10.1.2.3", "Content-Type:text/plain"}},
        // Range goes only without If-Range, which may come before or after it.
        {{"HTTP_RANGE=bytes=10-19", "HTTP_X=1"}, {"RANGE:bytes=10-19", "X:1"}},
        {{"HTTP_RANGE=bytes=10-19", "HTTP_IF_RANGE=\"old\""}, {"IF_RANGE:\"old\""}},
        {{"HTTP_IF_RANGE=", "HTTP_RANGE=bytes=0-"}, {"IF_RANGE:"}},
        {{"HTTP_IF_RANGES=x", "HTTP_RANGE=bytes=0-", "HTTP_RANGEX=1"},
         {"IF_RANGES:x", "RANGE:bytes=0-", "RANGEX:1"}},
    };
    for (const auto &[env, expected] : cases) {
        const request_plan plan = plan_of("path=/", "POST", "0", env);
        EXPECT_EQ(action_of(plan), request_action::post);
        EXPECT_EQ(header_lines(plan), expected) << env.front();
    }
}

} // namespace

namespace {

TEST(MountTarget, RawBytesWhereTheyAgreeElseThePathEncoded) {
    struct target_case {
        std::string_view path_info, script_name;
        std::optional<std::string_view> request_uri;
        std::string_view query;
        std::string expected;
    };
    const target_case cases[] = {
        {"/api/items", "/app", "/app/api/items?page=2", "page=2", "/api/items?page=2"},
        {"/api/items", "/app", std::nullopt, "", "/api/items"},
        // Encoded "/" and "?" stay as the client sent them.
        {"/a/b?c", "/app", "/app/a%2Fb%3Fc", "", "/a%2Fb%3Fc"},
        {"/a b/\xc3\xa9", "/app", "/app/a%20b/%c3%a9?x", "x", "/a%20b/%c3%a9?x"},
        // Without agreement: PATH_INFO encoded, "/" kept.
        {"/a b?c#d%e/\xc3\xa9", "/app", std::nullopt, "", "/a%20b%3Fc%23d%25e/%C3%A9"},
        {"/a", "/app", "/other/a", "", "/a"},
        {"/a/b", "/app", "/app/a//b", "", "/a/b"},
        // busybox hands REQUEST_URI over decoded: unsafe bytes are encoded.
        {"/a b", "/cgi-bin/cgi_forward", "/cgi-bin/cgi_forward/a b", "", "/a%20b"},
        {"/x", "", "/x?q", "q=1 2#", "/x?q=1%202%23"},
        // ... and a "%" that stands for itself there is encoded, not passed on.
        {"/a%", "/cgi-bin/cgi_forward", "/cgi-bin/cgi_forward/a%", "", "/a%25"},
        {"/a%zz", "/cgi-bin/cgi_forward", "/cgi-bin/cgi_forward/a%zz", "", "/a%25zz"},
        // Raw bytes that do not begin with "/" would continue the authority.
        {"/x", "/app", "/app%2Fx", "", "/x"},
        {"/x", "/app", "/app%2fx?q", "q", "/x?q"},
        // A PATH_INFO without its "/" stays so, for the plan to refuse.
        {"@127.0.0.1:9999/s", "/app", "/app@127.0.0.1:9999/s", "", "@127.0.0.1:9999/s"},
        {"x", "/app", std::nullopt, "", "x"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mount_target({c.path_info, c.script_name, c.request_uri, c.query}), c.expected)
            << c.path_info;
}

TEST(HttpFieldName, WordsCapitalisedJoinedByHyphens) {
    const std::pair<std::string_view, std::string> cases[] = {
        {"X_API_KEY", "X-Api-Key"},
        {"IF_NONE_MATCH", "If-None-Match"},
        {"ACCEPT", "Accept"},
        {"DNT", "Dnt"},
        {"X__A", "X--A"},
        {"x_lower", "X-Lower"},
        {"A.B", "A.b"},
        {"BAD NAME", ""},
        {"BAD:NAME", ""},
        {"", ""},
    };
    for (const auto &[cgi, http] : cases)
        EXPECT_EQ(http_field_name(cgi), http) << cgi;
    for (std::string_view method : {"GET", "PROPFIND", "M-SEARCH", "x!#$%&'*+.^_`|~"})
        EXPECT_TRUE(is_token(method)) << method;
    for (std::string_view method : {"", "GET ", "A(B", "A\x80"})
        EXPECT_FALSE(is_token(method)) << method;
}

TEST(HasUpstreamAuthority, OnlyTheUpstreamThenAPathOrQuery) {
    const std::pair<std::string_view, bool> cases[] = {
        {"127.0.0.1:8011", true},
        {"127.0.0.1:8011/", true},
        {"127.0.0.1:8011?a=1", true},
        {"127.0.0.1:8011/x@evil.test:1/y", true},
        {"http://127.0.0.1:8011/api", true},
        {"http://127.0.0.1:8011?a", true},
        {"", false},
        {"127.0.0.1:80110/", false},
        {"127.0.0.1:8011x", false},
        {"127.0.0.1:8011.evil.test/", false},
        {"127.0.0.1:8011%2F", false},
        {"127.0.0.1:8011#/", false},
        {"127.0.0.1:8011\\@evil.test/", false},
        {"http://127.0.0.1:8011@127.0.0.1:9999/secret", false},
        {"http://127.0.0.1:8011:9999/", false},
        {"https://127.0.0.1:8011/", false},
        {"HTTP://127.0.0.1:8011/", false},
        {"http://127.0.0.1:801/", false},
        {"ftp://127.0.0.1:8011/", false},
        {"http://evil.test/127.0.0.1:8011/", false},
    };
    for (const auto &[url, expected] : cases)
        EXPECT_EQ(has_upstream_authority(url), expected) << url;
}

struct mount_case {
    const char *name;
    const char *query;
    const char *method;
    const char *length;
    std::vector<std::string> env;
    request_action action;
    std::string url;
    std::vector<std::string> lines;
    std::int64_t body_size = no_body;
    bool chunk_framed = false;
};

TEST(PlanMount, ForwardsAsAProxyWould) {
    const std::vector<std::string> mounted = {"PATH_INFO=/api", "SCRIPT_NAME=/app"};
    const std::vector<std::string> base_lines = {"X-Forwarded-Proto: http",
                                                 "X-Forwarded-Prefix: /app", "Accept:", "Expect:"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const mount_case cases[] = {
        {"get", "", "GET", nullptr, mounted, request_action::mount, "http://127.0.0.1:8011/api",
         base_lines},
        {"no PATH_INFO is refused",
         "",
         "GET",
         nullptr,
         {"SCRIPT_NAME=/app"},
         request_action::refuse,
         "",
         {}},
        {"empty PATH_INFO is refused",
         "a=1",
         "GET",
         nullptr,
         {"PATH_INFO="},
         request_action::refuse,
         "",
         {}},
        // mini_httpd sets no QUERY_STRING for a URL without a query.
        {"no QUERY_STRING", nullptr, "GET", nullptr, mounted, request_action::mount,
         "http://127.0.0.1:8011/api", base_lines},
        {"no QUERY_STRING nor PATH_INFO is refused",
         nullptr,
         "GET",
         nullptr,
         {"SCRIPT_NAME=/app", "PATH_INFO="},
         request_action::refuse,
         "",
         {}},
        // A target that does not begin with "/" would leave the upstream:
        // "http://127.0.0.1:8011@127.0.0.1:9999/secret".
        {"target after an at sign",
         "",
         "GET",
         nullptr,
         {"PATH_INFO=@127.0.0.1:9999/secret", "SCRIPT_NAME=/app",
          "REQUEST_URI=/app@127.0.0.1:9999/secret"},
         request_action::refuse,
         "",
         {}},
        {"target after an at sign, no REQUEST_URI",
         "",
         "PUT",
         "0",
         {"PATH_INFO=@evil.test/x", "SCRIPT_NAME="},
         request_action::refuse,
         "",
         {}},
        {"target of more port digits",
         "",
         "GET",
         nullptr,
         {"PATH_INFO=0/x"},
         request_action::refuse,
         "",
         {}},
        {"target a host name",
         nullptr,
         "GET",
         nullptr,
         {"PATH_INFO=.evil.test/x"},
         request_action::refuse,
         "",
         {}},
        {"target off the upstream, method not forwarded either",
         "",
         "TRACE",
         nullptr,
         {"PATH_INFO=:9999/x"},
         request_action::refuse,
         "",
         {}},
        {"encoded slash first: PATH_INFO taken",
         "",
         "GET",
         nullptr,
         {"PATH_INFO=/api", "SCRIPT_NAME=/app", "REQUEST_URI=/app%2Fapi"},
         request_action::mount,
         "http://127.0.0.1:8011/api",
         base_lines},
        {"path= anywhere keeps the path rule",
         "xpath=/q",
         "GET",
         nullptr,
         mounted,
         request_action::get,
         "127.0.0.1:8011/q",
         {}},
        {"method not a token", "", "GE T", nullptr, mounted, request_action::refuse, "", {}},
        {"no method", "", nullptr, nullptr, mounted, request_action::refuse, "", {}},
        {"trace is not forwarded", "", "TRACE", nullptr, mounted, request_action::ignore, "", {}},
        {"put with a body", "v=1", "PUT", "5", mounted, request_action::mount,
         "http://127.0.0.1:8011/api?v=1", base_lines, 5},
        {"bad length", "", "PUT", "5x", mounted, request_action::refuse, "", {}},
        {"a length of 0 is a body only where the method carries one", "", "GET", "0", mounted,
         request_action::mount, "http://127.0.0.1:8011/api", base_lines},
        {"empty put", "", "PUT", "0", mounted, request_action::mount, "http://127.0.0.1:8011/api",
         base_lines, 0},
        {"head goes without its body", "", "HEAD", "5", mounted, request_action::mount,
         "http://127.0.0.1:8011/api", base_lines},
        {"busybox gives the length as a field", "", "DELETE", nullptr,
         with(mounted, {"HTTP_CONTENT_LENGTH=3"}), request_action::mount,
         "http://127.0.0.1:8011/api", base_lines, 3},
        {"chunked upload", "", "PATCH", "", with(mounted, {"HTTP_TRANSFER_ENCODING=chunked"}),
         request_action::mount, "http://127.0.0.1:8011/api", base_lines, -1},
        {"caddy's unknown length", "", "POST", "-1", mounted, request_action::mount,
         "http://127.0.0.1:8011/api", base_lines, -1},
        {"busybox hands over the chunk framing", "", "POST", nullptr,
         with(mounted, {"HTTP_TRANSFER_ENCODING=chunked", "SERVER_SOFTWARE=busybox httpd/1.35.0"}),
         request_action::mount, "http://127.0.0.1:8011/api", base_lines, -1, true},
        {"busybox: the framing overrides a length", "", "PUT", nullptr,
         with(mounted, {"HTTP_CONTENT_LENGTH=5", "HTTP_TRANSFER_ENCODING=gzip, chunked",
                        "SERVER_SOFTWARE=BusyBox httpd/1.36"}),
         request_action::mount, "http://127.0.0.1:8011/api", base_lines, -1, true},
        {"busybox without chunked keeps the length", "", "POST", "5",
         with(mounted, {"HTTP_TRANSFER_ENCODING=chunkedx", "SERVER_SOFTWARE=busybox httpd/1.35.0"}),
         request_action::mount, "http://127.0.0.1:8011/api", base_lines, 5},
        {"busybox never gives -1",
         "",
         "POST",
         "-1",
         with(mounted, {"SERVER_SOFTWARE=busybox httpd/1.35.0"}),
         request_action::refuse,
         "",
         {}},
        {"only busybox hands over the framing", "", "POST", nullptr,
         with(mounted, {"HTTP_TRANSFER_ENCODING=chunked", "SERVER_SOFTWARE=Apache/2.4.71"}),
         request_action::mount, "http://127.0.0.1:8011/api", base_lines, -1},
        {"header names, hop-by-hop fields and the forwarding fields",
         "",
         "GET",
         nullptr,
         with(mounted, {"HTTP_X_API_KEY=k",
                        "HTTP_HOST=example.org:8080",
                        "HTTP_CONNECTION=keep-alive, X-Drop",
                        "HTTP_X_DROP=1",
                        "HTTP_KEEP_ALIVE=5",
                        "HTTP_TE=trailers",
                        "HTTP_UPGRADE=h2c",
                        "HTTP_PROXY_CONNECTION=x",
                        "HTTP_PROXY=http://evil",
                        "HTTP_ACCEPT=text/html",
                        "HTTP_COOKIE=c=1",
                        "HTTP_AUTHORIZATION=Basic x",
                        "HTTP_X_FORWARDED_FOR=1.1.1.1",
                        "HTTP_X_FORWARDED_HOST=spoofed",
                        "HTTP_X_FORWARDED_PREFIX=/spoofed",
                        "HTTP_EXPECT=100-continue",
                        "CONTENT_TYPE=text/plain",
                        "HTTP_CONTENT_TYPE=x/y",
                        "REMOTE_ADDR=10.1.2.3",
                        "HTTPS=on",
                        "HTTP_BAD=a\r\nb: c"}),
         request_action::mount,
         "http://127.0.0.1:8011/api",
         {"X-Api-Key: k", "Accept: text/html", "Cookie: c=1", "Authorization: Basic x",
          "Content-Type: text/plain", "X-Forwarded-For: 1.1.1.1, 10.1.2.3",
          "X-Forwarded-Host: example.org:8080", "X-Forwarded-Proto: https",
          "X-Forwarded-Prefix: /app", "Expect:"}},
        {"request scheme https",
         "",
         "GET",
         nullptr,
         with(mounted, {"REQUEST_SCHEME=https"}),
         request_action::mount,
         "http://127.0.0.1:8011/api",
         {"X-Forwarded-Proto: https", "X-Forwarded-Prefix: /app", "Accept:", "Expect:"}},
        // WebDAV names URLs on the mount: mapped to the upstream's.
        {"destination and if tags",
         "",
         "MOVE",
         nullptr,
         with(mounted,
              {"HTTP_DESTINATION=https://h:8443/app/dav/b", "HTTP_HOST=h:8443",
               "HTTP_IF=</app/dav/a> (<urn:t> [\"e\"]) <http://h:8443/app/dav/b> (<urn:u>)",
               "HTTP_OVERWRITE=F", "REQUEST_SCHEME=https"}),
         request_action::mount,
         "http://127.0.0.1:8011/api",
         {"Destination: http://127.0.0.1:8011/dav/b",
          "If: <http://127.0.0.1:8011/dav/a> (<urn:t> [\"e\"]) <http://h:8443/app/dav/b> (<urn:u>)",
          "Overwrite: F", "X-Forwarded-Host: h:8443", "X-Forwarded-Proto: https",
          "X-Forwarded-Prefix: /app", "Accept:", "Expect:"}},
        // Names no web server makes are not forwarded; the withheld ones in
        // any case, as the upstream reads them.
        {"names with - or outside the token set, withheld names in any case",
         "",
         "POST",
         "0",
         with(mounted,
              {"HTTP_CONTENT-LENGTH=40", "HTTP_TRANSFER-ENCODING=chunked", "HTTP_X-API-KEY=k",
               "HTTP_content_length=40", "HTTP_Transfer_Encoding=chunked", "HTTP_host=evil.test",
               "HTTP_Connection=close", "HTTP_expect=100-continue", "HTTP_x_forwarded_for=6.6.6.6",
               "HTTP_COL:ON=1", "HTTP_SP ACE=1", "HTTP_\xc3\xa9=1", "HTTP_X.DOT=1",
               "HTTP_accept=text/html", "CONTENT_TYPE=text/plain", "HTTP_content_type=x/y"}),
         request_action::mount,
         "http://127.0.0.1:8011/api",
         {"X.dot: 1", "Accept: text/html", "Content-Type: text/plain", "X-Forwarded-Proto: http",
          "X-Forwarded-Prefix: /app", "Expect:"},
         0},
    };
    for (const auto &c : cases) {
        const request_plan plan = plan_of(c.query, c.method, c.length, c.env);
        EXPECT_EQ(action_of(plan), c.action) << c.name;
        EXPECT_EQ(url_of(plan), c.url) << c.name;
        const auto *request = std::get_if<upstream_request>(&plan.action);
        if (!request || request->style != request_style::proxy) continue;
        EXPECT_EQ(header_lines(plan), c.lines) << c.name;
        EXPECT_EQ(body_size_of(plan), c.body_size) << c.name;
        EXPECT_EQ(request->body.chunk_framed, c.chunk_framed) << c.name;
        EXPECT_EQ(request->method, c.method) << c.name;
        EXPECT_TRUE(plan.response.mounted) << c.name;
    }
}

TEST(PlanRequest, ResponseRulesFromTheWayInTheServerAndTheForm) {
    struct rules_case {
        const char *name;
        way_in way;
        const char *query;
        const char *method;
        std::vector<std::string> env;
        response_form form;
        bool rename;
        bool mounted;
        std::string prefix{}, origin{};
    };
    using f = response_form;
    const std::vector<std::string> mounted = {"PATH_INFO=/api", "SCRIPT_NAME=/app"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const rules_case cases[] = {
        {"no server named", way_in::cgi, "path=/", "GET", {}, f::passthrough, false, false},
        {"lighttpd",
         way_in::cgi,
         "path=/",
         "GET",
         {"SERVER_SOFTWARE=lighttpd/1.4"},
         f::passthrough,
         false,
         false},
        {"nginx",
         way_in::cgi,
         "path=/",
         "GET",
         {"SERVER_SOFTWARE=nginx/1.24"},
         f::document,
         false,
         false},
        {"Apache renames Location",
         way_in::cgi,
         "path=/",
         "GET",
         {"SERVER_SOFTWARE=Apache/2.4"},
         f::document,
         true,
         false},
        {"refused, in the server's form",
         way_in::cgi,
         "id=7",
         "GET",
         {"SERVER_SOFTWARE=lighttpd/1.4"},
         f::passthrough,
         false,
         false},
        {"FastCGI: the document form, Location as it is",
         way_in::fastcgi,
         "path=/",
         "GET",
         {"SERVER_SOFTWARE=Apache/2.4"},
         f::document,
         false,
         false},
        {"a mount: the document form under any server", way_in::cgi, "", "GET",
         with(mounted, {"SERVER_SOFTWARE=lighttpd/1.4"}), f::document, false, true, "/app"},
        {"a mount's origin", way_in::cgi, "", "GET",
         with(mounted, {"SERVER_SOFTWARE=Apache/2.4", "HTTP_HOST=h:8443", "HTTPS=on"}), f::document,
         true, true, "/app", "https://h:8443"},
        {"a refused mount still answers in the document form", way_in::cgi, "", "GE T",
         with(mounted, {"SERVER_SOFTWARE=lighttpd/1.4"}), f::document, false, true},
        {"FastCGI mount not forwarded", way_in::fastcgi, nullptr, "TRACE", mounted, f::document,
         false, true, "/app"},
    };
    for (const auto &c : cases) {
        const request_plan plan = plan_of(c.query, c.method, nullptr, c.env, c.way);
        EXPECT_EQ(plan.response.form, c.form) << c.name;
        EXPECT_EQ(plan.response.rename_location, c.rename) << c.name;
        EXPECT_EQ(plan.response.mounted, c.mounted) << c.name;
        EXPECT_EQ(plan.response.mount_prefix, c.prefix) << c.name;
        EXPECT_EQ(plan.response.mount_origin, c.origin) << c.name;
    }
}

TEST(PlanRequest, OwnAnswersAndTheBodyTheyTakeIn) {
    struct answer_case {
        const char *name;
        way_in way;
        const char *query;
        const char *method;
        const char *length;
        std::vector<std::string> env;
        std::optional<own_answer_kind> kind; // nullopt: forwarded
        std::int64_t announced = 0;
    };
    using k = own_answer_kind;
    const std::vector<std::string> mounted = {"PATH_INFO=/api", "SCRIPT_NAME=/app"};
    const std::vector<std::string> busybox_chunked = {
        "PATH_INFO=/api", "HTTP_TRANSFER_ENCODING=chunked", "SERVER_SOFTWARE=busybox httpd/1.36"};
    const answer_case cases[] = {
        {"head not forwarded", way_in::cgi, "path=/", "HEAD", "4", {}, k::not_forwarded},
        {"refused POST takes in its length",
         way_in::cgi,
         "id=7",
         "POST",
         "12",
         {},
         k::bad_request,
         12},
        {"read as atoi reads it", way_in::cgi, "path=x", "POSTX", " 7x", {}, k::bad_request, 7},
        {"another method's body may not be there",
         way_in::cgi,
         "id=7",
         "PUT",
         "5",
         {},
         k::bad_request,
         0},
        {"a length out of range takes in nothing",
         way_in::cgi,
         "id=7",
         "POST",
         "4294967296",
         {},
         k::bad_request,
         0},
        {"mount method not allowed", way_in::cgi, "", "TRACE", "3", mounted, k::mount_not_allowed},
        {"framed body through the CGI program's decoder", way_in::cgi, "", "POST", nullptr,
         busybox_chunked, std::nullopt},
        {"framed body: FastCGI has no decoder", way_in::fastcgi, "", "POST", "4", busybox_chunked,
         k::bad_request, 4},
        {"framed, even beside HEAD", way_in::fastcgi, "", "HEAD", nullptr, busybox_chunked,
         k::bad_request},
    };
    for (const auto &c : cases) {
        const request_plan plan = plan_of(c.query, c.method, c.length, c.env, c.way);
        const auto *answer = std::get_if<own_answer>(&plan.action);
        EXPECT_EQ(answer ? std::optional(answer->kind) : std::nullopt, c.kind) << c.name;
        if (answer) {
            EXPECT_EQ(answer->announced, c.announced) << c.name;
        }
    }
}

TEST(ReadCgiVars, TheFirstOfEachNameAsGetenvFindsIt) {
    std::vector<std::string> env = {"NOEQUALS",
                                    "QUERY_STRING=a=1",
                                    "QUERY_STRING=second",
                                    "HTTP_TRANSFER_ENCODING=gzip",
                                    "HTTP_TRANSFER_ENCODING=chunked",
                                    "REQUEST_METHOD",
                                    "PATH_INFO=",
                                    "HTTP_IF_RANGES=x",
                                    "HTTPS=on"};
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const cgi_vars vars = read_cgi_vars(envp.data());
    EXPECT_EQ(vars.query, "a=1");
    EXPECT_EQ(vars.transfer_encoding, "gzip");
    EXPECT_EQ(vars.last_transfer_encoding, "chunked");
    EXPECT_EQ(vars.method, std::nullopt);
    EXPECT_EQ(vars.path_info, "");
    EXPECT_EQ(vars.https, "on");
    EXPECT_EQ(vars.content_length, std::nullopt);
    EXPECT_FALSE(vars.if_range);
    EXPECT_EQ(vars.envp, envp.data());
    std::string if_range = "HTTP_IF_RANGE=";
    char *with_if_range[] = {if_range.data(), nullptr};
    EXPECT_TRUE(read_cgi_vars(with_if_range).if_range);
    EXPECT_FALSE(read_cgi_vars(nullptr).query);
}

} // namespace

namespace {

struct command_case {
    std::vector<std::string> args;
    run_mode mode;
    std::string address;
    int workers;
};

TEST(ParseCommandLine, TakesTheOptionsAndRefusesAnythingElse) {
    const command_case cases[] = {
        {{}, run_mode::cgi, "", default_workers},
        {{"--help"}, run_mode::help, "", default_workers},
        {{"-h"}, run_mode::help, "", default_workers},
        {{"--version"}, run_mode::version, "", default_workers},
        {{"--fastcgi", "unix:/run/cgi-forward.sock"},
         run_mode::fastcgi,
         "unix:/run/cgi-forward.sock",
         default_workers},
        {{"--fastcgi=127.0.0.1:9000", "--workers", "4"}, run_mode::fastcgi, "127.0.0.1:9000", 4},
        {{"--workers=1024", "--fastcgi", "127.0.0.1:65535"},
         run_mode::fastcgi,
         "127.0.0.1:65535",
         1024},
        {{"--workers", "8"}, run_mode::cgi, "", 8},
        {{"--fastcgi"}, run_mode::usage_error, "", default_workers},
        {{"--fastcgi", "127.0.0.1"}, run_mode::usage_error, "", default_workers},
        {{"--fastcgi", "127.0.0.1:0"}, run_mode::usage_error, "", default_workers},
        {{"--fastcgi", "127.0.0.1:65536"}, run_mode::usage_error, "", default_workers},
        {{"--fastcgi", "unix:relative"}, run_mode::usage_error, "", default_workers},
        {{"--fastcgi", ":9000"}, run_mode::usage_error, "", default_workers},
        {{"--workers", "0"}, run_mode::usage_error, "", default_workers},
        {{"--workers", "1025"}, run_mode::usage_error, "", default_workers},
        {{"--workers", "-3"}, run_mode::usage_error, "", default_workers},
        {{"--version=1"}, run_mode::usage_error, "", default_workers},
        {{"127.0.0.1:9999"}, run_mode::usage_error, "", default_workers},
        {{"--bogus"}, run_mode::usage_error, "", default_workers},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        std::vector<char *> argv{const_cast<char *>("cgi_forward")};
        for (auto &a : args)
            argv.push_back(a.data());
        const command_line line = parse_command_line(static_cast<int>(argv.size()), argv.data());
        const std::string name = args.empty() ? "(none)" : args[0];
        EXPECT_EQ(line.mode, c.mode) << name;
        if (c.mode == run_mode::usage_error) {
            EXPECT_FALSE(line.error.empty()) << name;
            continue;
        }
        EXPECT_EQ(line.address, c.address) << name;
        EXPECT_EQ(line.workers, c.workers) << name;
    }
}

} // namespace
