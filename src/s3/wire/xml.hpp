#pragma once
// The XML of the S3 door: answers built on pugixml and written out in one piece, and the few request
// bodies S3 clients send (DeleteObjects, CompleteMultipartUpload, CreateBucket) read into plain values.
//
// Bodies are read whole, so each kind has a ceiling the door must not read past; a longer body is refused
// before anything is parsed. A body is taken only when it is well-formed XML 1.0 in UTF-8: no document type
// declaration (so no entity of any kind beyond the five predefined ones is ever expanded), no character
// reference to a character XML cannot hold (such as &#0;, which would otherwise cut a key short), exactly
// one root element. Elements are matched by local name, so the S3 namespace may be present, absent or
// bound to a prefix; elements this code does not know are passed over, as newer clients add some.
//
// Characters in answers: XML 1.0 cannot hold most C0 controls, not even as references, and a carriage
// return reaches the reader as a line feed. Add() therefore never writes ill-formed output: it puts U+FFFD
// in place of whatever XML cannot hold (bytes that form no UTF-8 character, controls other than tab, line
// feed and carriage return, U+FFFE and U+FFFF). That is right for messages, never for keys, which must read
// back exactly: a listing asks Literal() of every key it lists, and when one cannot travel as it is, the
// whole answer goes out in encoding-type=url form (keys through URLEncoded(), and <EncodingType>url) even
// though the client did not ask for it. Clients that honour EncodingType get the exact key back.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "s3/wire/error.hpp"

namespace corvessa::s3::xml {

inline constexpr std::string_view kNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// The most objects one DeleteObjects request may name.
inline constexpr std::size_t kMaxDeleteObjects = 1000;
// Part numbers run from 1 to this.
inline constexpr int kMaxPartNumber = 10000;

// The longest bodies read: 1,000 keys of 1,024 bytes with room for escapes and white space; 10,000 parts;
// a location.
inline constexpr std::size_t kMaxDeleteBody = 4u << 20;
inline constexpr std::size_t kMaxCompleteBody = 4u << 20;
inline constexpr std::size_t kMaxCreateBucketBody = 64u << 10;

// ---- answers ----

// Gives `doc` its XML declaration and a root element `name` in the S3 namespace.
pugi::xml_node Root(pugi::xml_document& doc, std::string_view name);

// Appends the element `name` to `parent`, holding `text` when it is not empty (see above for the
// characters XML cannot hold). Returns the new element, for children of its own.
pugi::xml_node Add(pugi::xml_node parent, std::string_view name, std::string_view text = {});

// The document as UTF-8 text, without indentation or line breaks.
std::string Serialize(const pugi::xml_document& doc);

// S3's error body: <Error><Code/><Message/><Resource/><RequestId/></Error> with its declaration. As in
// S3's own answers, Error carries no namespace.
std::string ErrorBody(const S3Error& error, std::string_view resource, std::string_view requestId);

// True when `text` is well-formed UTF-8 whose every character an XML 1.0 reader gets back unchanged from
// element text: no controls but tab and line feed, no U+FFFE or U+FFFF, and no carriage return.
bool Literal(std::string_view text);

// The encoding-type=url form of a key: every byte but ASCII letters, digits, "-", ".", "_", "~" and "/" as
// %XX (upper-case hex), so readers that decode "+" as a space still get the key back.
std::string URLEncoded(std::string_view key);

// ---- request bodies ----

struct DeleteEntry {
  std::string key;
  std::optional<std::string> versionId;
};

struct DeleteRequest {
  bool quiet = false;
  std::vector<DeleteEntry> objects;  // in document order, 1 to kMaxDeleteObjects of them
};

struct CompletedPart {
  int partNumber = 0;
  std::string etag;  // as sent, less surrounding white space and one pair of double quotes
};

// <Delete><Quiet/>?<Object><Key/><VersionId/>?</Object>+</Delete>. Each Object needs exactly one Key, whose
// text is taken exactly as written (white space included); Quiet is true, false, 1 or 0. No Object, more
// than kMaxDeleteObjects, or anything malformed: MalformedXML.
S3Result<DeleteRequest> ParseDelete(std::string_view body);

// <CompleteMultipartUpload><Part><PartNumber/><ETag/></Part>+</CompleteMultipartUpload>, parts in document
// order: whether they ascend is for the caller to judge (InvalidPartOrder). A part number that is no
// decimal number, a missing ETag, no Part or more than kMaxPartNumber of them: MalformedXML; a number
// outside 1 to kMaxPartNumber: InvalidArgument.
S3Result<std::vector<CompletedPart>> ParseCompleteMultipart(std::string_view body);

// The LocationConstraint of <CreateBucketConfiguration>, trimmed; empty for an empty (or blank) body or a
// configuration without one.
S3Result<std::string> ParseCreateBucket(std::string_view body);

}  // namespace corvessa::s3::xml
