#pragma once
// aws-chunked request bodies, decoded as they stream: the chunks' framing taken off, every chunk signature
// checked in the signed forms, the trailing checksums checked in the trailer forms. Memory stays at one
// input buffer whatever the chunk sizes: data is hashed as it passes and a chunk's signature is checked
// when its last byte does, so the Read that reaches the end of a bad chunk fails. Bytes handed out before a
// failure are not vouched for; the caller throws away everything it got once a Read fails.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/context.hpp"
#include "s3/wire/error.hpp"
#include "s3/wire/sigv4.hpp"
#include "utils/error.hpp"
#include "utils/security.hpp"

namespace corvessa::s3 {

enum class ChunkedMode {
  Signed,           // STREAMING-AWS4-HMAC-SHA256-PAYLOAD
  SignedTrailer,    // STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER
  UnsignedTrailer,  // STREAMING-UNSIGNED-PAYLOAD-TRAILER
};

// The aws-chunked form an x-amz-content-sha256 value announces; nullopt for a digest or UNSIGNED-PAYLOAD.
std::optional<ChunkedMode> ChunkedModeOf(std::string_view payloadHash);

// What the chunk signatures of a request are made with: its signing key, time and scope, and the
// request's own signature, which the first chunk's signature follows.
struct ChunkSigning {
  SigningKey key{};
  std::string amzDate;
  std::string scope;
  std::string seedSignature;
};

// The signature of a chunk whose data has the SHA-256 dataSha256Hex, after the chunk signed previousSignature.
std::string ChunkSignature(const ChunkSigning& signing, std::string_view previousSignature,
                           std::string_view dataSha256Hex);
// The signature of the trailing headers, written "name:value\n" each, after the final chunk's signature.
std::string TrailerSignature(const ChunkSigning& signing, std::string_view previousSignature,
                             std::string_view canonicalTrailer);

struct ChunkedOptions {
  ChunkedMode mode = ChunkedMode::Signed;
  ChunkSigning signing;                        // the signed forms only
  std::optional<std::uint64_t> decodedLength;  // x-amz-decoded-content-length, when given
  // x-amz-trailer: the trailing headers announced, comma-separated. Exactly these must arrive, and no
  // other; the signed form without trailer takes none.
  std::string trailer;
};

// The options for a request whose signature Verify accepted (it gave the key): the mode from its payload
// hash, x-amz-decoded-content-length and x-amz-trailer from its headers. InvalidArgument when the payload
// is not aws-chunked or the decoded length is not a number.
S3Result<ChunkedOptions> ChunkedOptionsFor(const Authorization& auth, const SigningKey& key,
                                           const http::HeaderList& headers);

class ChunkedBodyReader : public http::BodyReader {
 public:
  // Where the raw body comes from: fills up to cap bytes, 0 at its end.
  using Source = std::function<Result<std::size_t>(char* buf, std::size_t cap)>;

  ChunkedBodyReader(Source source, ChunkedOptions options);

  // The next decoded bytes, 0 once the whole body has been read and found sound. After a failure every
  // call fails the same way.
  Result<std::size_t> Read(char* buf, std::size_t cap) override;
  std::optional<std::uint64_t> Length() const override { return options_.decodedLength; }

  // The S3 error of a failed Read; null while none failed, or when the source itself failed (a connection
  // cut off, whose error Read passed on).
  const S3Error* Failure() const { return failure_ ? &*failure_ : nullptr; }
  // The trailing headers (name in lower case, value trimmed), complete once Read has returned 0.
  const std::vector<std::pair<std::string, std::string>>& Trailers() const { return trailers_; }

 private:
  enum class State { SizeLine, Data, DataEnd, Trailer, Tail, Done, Failed };

  std::unexpected<Error> Fail(S3Error e);
  // Bytes in the buffer: true once some are there, false at the source's end.
  Result<bool> Fill();
  // The next line without its CRLF; nullopt while the source has not yet sent all of it.
  Result<std::optional<std::string>> NextLine();
  Result<void> StartChunk(std::string_view line);
  Result<void> EndChunk();
  Result<void> TrailerLine(std::string_view line);
  Result<void> EndTrailer();
  bool Signed() const { return options_.mode != ChunkedMode::UnsignedTrailer; }

  Source source_;
  ChunkedOptions options_;
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0, end_ = 0;
  bool sourceEnded_ = false;
  State state_ = State::SizeLine;
  std::string line_;
  std::uint64_t remaining_ = 0;  // data bytes of the current chunk still to come
  std::uint64_t total_ = 0;      // decoded bytes so far
  std::string chunkSignature_;   // as announced by the current chunk
  std::string previous_;         // the signature the next one follows
  SHA256Stream chunkHash_;
  std::vector<std::string> announced_;  // x-amz-trailer names, lower case
  bool wantCRC32_ = false, wantSHA256_ = false;
  unsigned long crc32_ = 0;
  std::unique_ptr<SHA256Stream> bodyHash_;
  std::vector<std::pair<std::string, std::string>> trailers_;
  std::optional<std::string> trailerSignature_;
  std::optional<S3Error> failure_;
  std::optional<Error> sourceError_;
};

}  // namespace corvessa::s3
