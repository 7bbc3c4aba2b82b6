#include "mount.hpp"

#include "destination.hpp"
#include "text/field_text.hpp"
#include "text/percent.hpp"
#include "translate.hpp"
#include "upstream/origin.hpp"

#include <array>
#include <optional>

namespace {

// Writes the bytes that cannot stand in a request-target as %XX: blanks,
// control bytes, bytes outside ASCII, "#", and those in `also`.
std::string encode_unsafe(std::string_view text, std::string_view also) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7f || c == '#' || also.find(c) != std::string_view::npos) {
            out.push_back('%');
            out.push_back(upper_hex_digits[b >> 4]);
            out.push_back(upper_hex_digits[b & 15]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The client's fields that are not passed on as they are, besides the
// hop-by-hop ones: those the transfer sets itself (Host is the upstream's, as
// proxies send it by default; the body's framing), Proxy (a client must not
// be able to set a proxy, "httpoxy"), and the forwarding fields, which the
// gateway writes itself. Matched without regard to case, as the upstream
// reads the names they become.
constexpr std::array<std::string_view, 9> withheld = {"Host",
                                                      "Proxy",
                                                      "Transfer-Encoding",
                                                      "Content-Length",
                                                      "Expect",
                                                      "X-Forwarded-For",
                                                      "X-Forwarded-Host",
                                                      "X-Forwarded-Proto",
                                                      "X-Forwarded-Prefix"};

bool is_withheld(std::string_view http_name) {
    if (is_hop_by_hop(http_name)) return true;
    for (std::string_view name : withheld)
        if (same_name(http_name, name)) return true;
    return false;
}

// A strict CONTENT_LENGTH: digits only, with blanks around them.
std::optional<std::int64_t> parse_size(std::string_view text) {
    text = trim_blanks(text);
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The methods whose request has a body, empty or not.
bool carries_body(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

} // namespace

std::string mount_target(const mount_vars &vars) {
    std::string target;
    bool from_request_uri = false;
    if (vars.request_uri) {
        std::string_view raw = *vars.request_uri;
        raw = raw.substr(0, raw.find('?'));
        if (begins_with(raw, vars.script_name)) {
            raw.remove_prefix(vars.script_name.size());
            // "%2Fx" decodes to "/x" but would continue the authority.
            if (begins_with(raw, "/") && is_percent_encoded(raw) &&
                percent_decode(raw) == vars.path_info) {
                target = encode_unsafe(raw, {});
                from_request_uri = true;
            }
        }
    }
    if (!from_request_uri) target = encode_unsafe(vars.path_info, "?%");
    if (!vars.query.empty()) target.append(1, '?').append(encode_unsafe(vars.query, {}));
    return target;
}

std::string http_field_name(std::string_view cgi_name) {
    std::string name;
    name.reserve(cgi_name.size());
    bool word_start = true;
    for (const char c : cgi_name) {
        if (c == '_') {
            name.push_back('-');
            word_start = true;
            continue;
        }
        if (!is_token_char(c)) return {};
        name.push_back(word_start ? ascii_upper(c) : ascii_lower(c));
        word_start = false;
    }
    return name;
}

namespace {

// The body: CONTENT_LENGTH; busybox httpd gives only HTTP_CONTENT_LENGTH for
// methods other than POST; a chunked upload is read to the end. False when
// the request is refused.
bool plan_body(const cgi_vars &vars, std::string_view method, way_in way, upstream_body &body) {
    const bool chunked = vars.transfer_encoding && lists_name(*vars.transfer_encoding, "chunked");
    std::optional<std::string_view> length = vars.content_length;
    if (!length || length->empty()) {
        if (const auto other = vars.http_content_length; other && !other->empty()) length = other;
    }
    // busybox httpd hands a chunked body over with its chunk framing (and at
    // most the length the client also gave, which the framing overrides):
    // the way in reads it through a decoder, and one without a decoder
    // refuses it. Forwarded as it is, the upstream would get the framing as
    // data.
    const bool busybox = same_name(server_product(vars.server_software.value_or("")), "busybox");
    if (busybox && chunked) {
        if (way != way_in::cgi) return false;
        body = {body_extent::to_end, 0, true};
    } else if ((chunked && (!length || length->empty())) || (length && *length == "-1")) {
        // Caddy gives a body without a length as CONTENT_LENGTH=-1, as the
        // path= form reads it too; busybox httpd never does.
        if (busybox) return false;
        body = {body_extent::to_end, 0, false};
    } else if (length && !length->empty()) {
        const std::optional<std::int64_t> size = parse_size(*length);
        if (!size) return false;
        // lighttpd and Caddy give every request a CONTENT_LENGTH, 0 when it
        // has no body: an empty body goes only with the methods that carry one.
        if (*size > 0 || carries_body(method)) body = {body_extent::sized, *size, false};
    }
    // HEAD is sent without its body, if it came with one.
    if (method == "HEAD") body = {};
    return true;
}

// The client's fields under their HTTP names, then the forwarding fields,
// as the web servers' own proxies set them. False when out of memory.
bool plan_fields(const cgi_vars &vars, const mount_view &place, std::string_view scheme,
                 header_list &headers) {
    const std::string_view script_name = place.prefix;
    const std::string_view connection = vars.connection.value_or("");
    const bool has_content_type = vars.content_type.has_value();
    bool has_accept = false;
    curl_slist *tail = nullptr;
    for (char **entry = vars.envp; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const auto eq = text.find('=');
        if (eq == std::string_view::npos || has_line_break(text)) continue;
        const std::string_view value = text.substr(eq + 1);
        std::string line;
        if (begins_with(text, "HTTP_")) {
            const std::string_view cgi_name = text.substr(5, eq - 5);
            if (!is_forwardable_name(cgi_name) ||
                (same_name(cgi_name, "CONTENT_TYPE") && has_content_type))
                continue;
            const std::string name = http_field_name(cgi_name);
            if (name.empty() || is_withheld(name) || lists_name(connection, name)) continue;
            has_accept = has_accept || same_name(cgi_name, "ACCEPT");
            append_field_value(line.append(name).append(": "), name, value, place);
        } else if (text.substr(0, eq) == "CONTENT_TYPE") {
            if (value.empty()) continue;
            line.append("Content-Type: ").append(value);
        } else {
            continue;
        }
        if (!append_header(headers, tail, line.c_str())) return false;
    }

    const std::string_view remote_addr = vars.remote_addr.value_or("");
    const std::string_view forwarded_for = vars.forwarded_for.value_or("");
    std::string fields[4];
    if (!remote_addr.empty() || !forwarded_for.empty()) {
        fields[0].append("X-Forwarded-For: ").append(forwarded_for);
        if (!remote_addr.empty() && !forwarded_for.empty()) fields[0].append(", ");
        fields[0].append(remote_addr);
    }
    if (vars.host) fields[1].append("X-Forwarded-Host: ").append(*vars.host);
    fields[2].append("X-Forwarded-Proto: ").append(scheme);
    if (!script_name.empty()) fields[3].append("X-Forwarded-Prefix: ").append(script_name);
    for (const std::string &field : fields)
        if (!field.empty() && !has_line_break(field) &&
            !append_header(headers, tail, field.c_str()))
            return false;
    // libcurl would add "Accept: */*" of its own, and "Expect: 100-continue"
    // to an upload, which costs a second against an upstream that does not
    // answer it; a proxy adds neither.
    if (!has_accept && !append_header(headers, tail, "Accept:")) return false;
    return append_header(headers, tail, "Expect:");
}

} // namespace

request_plan plan_mount(const cgi_vars &vars, way_in way) {
    request_plan plan;
    const std::optional<std::string_view> path_info = vars.path_info;
    if (!path_info || path_info->empty()) return plan;
    plan.response.mounted = true;
    if (!vars.method || !is_token(*vars.method)) return plan;
    const std::string_view method = *vars.method;
    const std::string_view script_name = vars.script_name.value_or("");
    if (has_line_break(script_name)) return plan;

    upstream_request request;
    request.style = request_style::proxy;
    if (!plan_body(vars, method, way, request.body)) return plan;

    // The client's scheme and host: the forwarding fields, the answer's
    // redirects and WebDAV's Destination and If name URLs on them.
    const std::string_view https = vars.https.value_or("");
    const bool secure = same_name(https, "on") || https == "1" ||
                        same_name(vars.request_scheme.value_or(""), "https");
    const std::string_view scheme = secure ? "https" : "http";
    std::string origin;
    if (vars.host && !vars.host->empty()) origin.append(scheme).append("://").append(*vars.host);
    if (!plan_fields(vars, {script_name, origin}, scheme, request.headers)) return plan;

    const mount_vars target{*path_info, script_name, vars.request_uri, vars.query.value_or("")};
    request.url.append(upstream_origin).append(mount_target(target));
    // A target without its leading "/" would continue the authority:
    // "http://127.0.0.1:8011@127.0.0.1:9999/secret".
    if (!has_upstream_authority(request.url)) return plan;
    plan.response.mount_prefix = script_name;
    plan.response.mount_origin = std::move(origin);
    // CONNECT would ask the upstream for a tunnel, and TRACE would echo the
    // client's fields, credentials among them, back to whatever runs in the
    // page: neither is forwarded.
    if (method == "CONNECT" || method == "TRACE") {
        plan.action = own_answer{own_answer_kind::mount_not_allowed};
        return plan;
    }
    request.method = method;
    plan.action = std::move(request);
    return plan;
}
