#pragma once
// What a connection makes of a request head the HTTP parser has read: the request record, its target split
// into the decoded path and query, and the Host rules. Kept apart from the connection code so that the fuzz
// target for request heads runs exactly this.
#include <string>

#include <boost/beast/http/message.hpp>

#include "http/context.hpp"

namespace corvessa::http {

Request BuildRequest(const boost::beast::http::request_header<>& head, const std::string& peer, bool trustForwarded);

// Splits the target into the decoded path and query; false for a target that is neither a path nor an
// absolute http(s) URL. An absolute URL (as proxies send) names the host itself: it replaces the Host
// header, and the target becomes its path and query.
bool ParseTarget(Request& req);

// One Host header with a valid value, or none at all from an HTTP/1.0 client.
bool HostIsValid(const Request& req);

}  // namespace corvessa::http
