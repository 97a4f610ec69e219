#include "s3/wire/chunked.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "utils/text.hpp"

namespace corvessa::s3 {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
// A chunk's size line is about a hundred bytes and a trailing header less; anything near this is no
// aws-chunked body.
constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kMaxTrailers = 16;
constexpr std::size_t kMaxSizeDigits = 15;  // below 2^60, so sums never overflow
constexpr std::string_view kChunkSignaturePrefix = ";chunk-signature=";
constexpr std::string_view kTrailerSignatureName = "x-amz-trailer-signature";
constexpr std::string_view kEmptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

S3Error Malformed(std::string why) { return errors::InvalidRequest("The aws-chunked body is malformed: " + why); }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool IsLowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A link of the chain that starts at the request's signature: each signs the one before it.
std::string SignLinked(const ChunkSigning& signing, std::string_view algorithm, std::string_view previous,
                       std::string_view rest) {
  std::string sts(algorithm);
  const std::string_view date = signing.amzDate, scope = signing.scope;
  for (const std::string_view part : {date, scope, previous, rest}) {
    sts += '\n';
    sts += part;
  }
  return SignHex(signing.key, sts);
}

}  // namespace

std::optional<ChunkedMode> ChunkedModeOf(std::string_view payloadHash) {
  if (payloadHash == kStreamingSigned) return ChunkedMode::Signed;
  if (payloadHash == kStreamingSignedTrailer) return ChunkedMode::SignedTrailer;
  if (payloadHash == kStreamingUnsignedTrailer) return ChunkedMode::UnsignedTrailer;
  return std::nullopt;
}

std::string ChunkSignature(const ChunkSigning& signing, std::string_view previousSignature,
                           std::string_view dataSha256Hex) {
  return SignLinked(signing, "AWS4-HMAC-SHA256-PAYLOAD", previousSignature,
                    std::string(kEmptySHA256) + "\n" + std::string(dataSha256Hex));
}

std::string TrailerSignature(const ChunkSigning& signing, std::string_view previousSignature,
                             std::string_view canonicalTrailer) {
  return SignLinked(signing, "AWS4-HMAC-SHA256-TRAILER", previousSignature, ToHex(SHA256Bytes(canonicalTrailer)));
}

S3Result<ChunkedOptions> ChunkedOptionsFor(const Authorization& auth, const SigningKey& key,
                                           const http::HeaderList& headers) {
  const auto mode = ChunkedModeOf(auth.payloadHash);
  if (!mode) return std::unexpected(errors::InvalidArgument("The payload is not aws-chunked."));
  ChunkedOptions options;
  options.mode = *mode;
  options.signing = ChunkSigning{key, auth.amzDate, auth.Scope(), auth.signature};
  if (const auto decoded = TrimBlanks(http::FindHeader(headers, "x-amz-decoded-content-length")); !decoded.empty()) {
    options.decodedLength = ParseUint64(decoded);
    if (!options.decodedLength)
      return std::unexpected(errors::InvalidArgument("x-amz-decoded-content-length must be a number of bytes."));
  }
  options.trailer = TrimBlanks(http::FindHeader(headers, "x-amz-trailer"));
  return options;
}

ChunkedBodyReader::ChunkedBodyReader(Source source, ChunkedOptions options)
    : source_(std::move(source)), options_(std::move(options)), buf_(new char[kBufferSize]) {
  previous_ = options_.signing.seedSignature;
  std::string_view list = options_.trailer;
  while (options_.mode != ChunkedMode::Signed && !list.empty()) {
    const auto comma = list.find(',');
    const std::string name = AsciiLower(TrimBlanks(list.substr(0, comma)));
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (name.empty() || std::find(announced_.begin(), announced_.end(), name) != announced_.end()) continue;
    announced_.push_back(name);
    // Only CRC32 and SHA-256 are checked; CRC32C, CRC64NVME and SHA-1 trailers are taken as sent, since
    // zlib and the digests at hand do not compute them and the chunk framing already guards the transfer.
    if (name == "x-amz-checksum-crc32") wantCRC32_ = true;
    if (name == "x-amz-checksum-sha256") wantSHA256_ = true;
  }
  if (wantCRC32_) crc32_ = ::crc32(0L, Z_NULL, 0);
  if (wantSHA256_) bodyHash_ = std::make_unique<SHA256Stream>();
}

std::unexpected<Error> ChunkedBodyReader::Fail(S3Error e) {
  state_ = State::Failed;
  failure_ = std::move(e);
  return std::unexpected(MakeError(failure_->code + ": " + failure_->message));
}

Result<bool> ChunkedBodyReader::Fill() {
  if (pos_ < end_) return true;
  if (sourceEnded_) return false;
  auto n = source_(buf_.get(), kBufferSize);
  if (!n) {
    state_ = State::Failed;
    sourceError_ = n.error();
    return std::unexpected(n.error());
  }
  pos_ = 0;
  end_ = std::min(*n, kBufferSize);
  if (end_ == 0) sourceEnded_ = true;
  return end_ > 0;
}

Result<std::optional<std::string>> ChunkedBodyReader::NextLine() {
  while (true) {
    auto more = Fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return Fail(errors::IncompleteBody());
    const char* start = buf_.get() + pos_;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
    const std::size_t take = nl ? static_cast<std::size_t>(nl - start) : end_ - pos_;
    if (line_.size() + take > kMaxLine) return Fail(Malformed("a line is too long"));
    line_.append(start, take);
    pos_ += take;
    if (nl == nullptr) continue;
    ++pos_;
    if (line_.empty() || line_.back() != '\r') return Fail(Malformed("a line does not end in CRLF"));
    line_.pop_back();
    std::optional<std::string> line(std::move(line_));
    line_.clear();
    return line;
  }
}

Result<void> ChunkedBodyReader::StartChunk(std::string_view line) {
  std::size_t digits = 0;
  std::uint64_t size = 0;
  while (digits < line.size()) {
    const char c = line[digits];
    const int v = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (v < 0) break;
    size = size * 16 + static_cast<unsigned>(v);
    if (++digits > kMaxSizeDigits) return Fail(Malformed("a chunk size is too large"));
  }
  if (digits == 0) return Fail(Malformed("a chunk does not start with its size"));
  const std::string_view extension = line.substr(digits);
  if (Signed()) {
    if (!extension.starts_with(kChunkSignaturePrefix) ||
        !IsLowerHex64(extension.substr(kChunkSignaturePrefix.size())))
      return Fail(errors::SignatureDoesNotMatch());
    chunkSignature_ = extension.substr(kChunkSignaturePrefix.size());
  } else if (!extension.empty()) {
    return Fail(Malformed("an unsigned chunk carries an extension"));
  }
  if (options_.decodedLength && size > *options_.decodedLength - total_)
    return Fail(Malformed("the chunks hold more than x-amz-decoded-content-length bytes"));
  remaining_ = size;
  if (size > 0) {
    state_ = State::Data;
    return {};
  }
  // The final chunk: its empty data is signed too, and then come the trailing headers.
  if (auto ok = EndChunk(); !ok) return ok;
  state_ = State::Trailer;
  return {};
}

Result<void> ChunkedBodyReader::EndChunk() {
  if (Signed()) {
    const std::string expected = ChunkSignature(options_.signing, previous_, ToHex(chunkHash_.Finish()));
    if (!ConstantTimeEquals(expected, chunkSignature_)) return Fail(errors::SignatureDoesNotMatch());
    previous_ = chunkSignature_;
  }
  state_ = State::DataEnd;
  return {};
}

Result<void> ChunkedBodyReader::TrailerLine(std::string_view line) {
  const auto colon = line.find(':');
  if (options_.mode == ChunkedMode::Signed || colon == std::string_view::npos || trailers_.size() >= kMaxTrailers)
    return Fail(errors::MalformedTrailer());
  std::string name = AsciiLower(TrimBlanks(line.substr(0, colon)));
  const std::string_view value = TrimBlanks(line.substr(colon + 1));
  if (options_.mode == ChunkedMode::SignedTrailer && name == kTrailerSignatureName) {
    if (trailerSignature_) return Fail(errors::MalformedTrailer());
    trailerSignature_ = AsciiLower(value);
    return {};
  }
  const bool announced = std::find(announced_.begin(), announced_.end(), name) != announced_.end();
  const bool repeated = std::any_of(trailers_.begin(), trailers_.end(), [&](const auto& t) { return t.first == name; });
  if (!announced || repeated || trailerSignature_) return Fail(errors::MalformedTrailer());
  trailers_.emplace_back(std::move(name), std::string(value));
  return {};
}

Result<void> ChunkedBodyReader::EndTrailer() {
  if (trailers_.size() != announced_.size()) return Fail(errors::MalformedTrailer());
  if (options_.mode == ChunkedMode::SignedTrailer) {
    std::string canonical;
    for (const auto& [name, value] : trailers_) canonical += name + ":" + value + "\n";
    if (!trailerSignature_ ||
        !ConstantTimeEquals(TrailerSignature(options_.signing, previous_, canonical), *trailerSignature_))
      return Fail(errors::SignatureDoesNotMatch());
  }
  for (const auto& [name, value] : trailers_) {
    if (name == "x-amz-checksum-crc32") {
      const unsigned long c = crc32_;
      const char be[4] = {static_cast<char>(c >> 24), static_cast<char>(c >> 16), static_cast<char>(c >> 8),
                          static_cast<char>(c)};
      if (Base64(std::string_view(be, 4)) != value)
        return Fail(errors::BadDigest("The CRC32 you specified did not match the calculated checksum."));
    } else if (name == "x-amz-checksum-sha256") {
      if (Base64(bodyHash_->Finish()) != value)
        return Fail(errors::BadDigest("The SHA256 you specified did not match the calculated checksum."));
    }
  }
  if (options_.decodedLength && total_ != *options_.decodedLength) return Fail(errors::IncompleteBody());
  state_ = State::Tail;
  return {};
}

Result<std::size_t> ChunkedBodyReader::Read(char* buf, std::size_t cap) {
  std::size_t produced = 0;
  while (true) {
    switch (state_) {
      case State::Failed:
        if (sourceError_) return std::unexpected(*sourceError_);
        return std::unexpected(MakeError(failure_->code + ": " + failure_->message));
      case State::Done:
        return produced;
      case State::Data: {
        if (produced == cap) return produced;
        std::size_t n = 0;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, cap - produced));
        if (pos_ < end_) {
          n = std::min(want, end_ - pos_);
          std::memcpy(buf + produced, buf_.get() + pos_, n);
          pos_ += n;
        } else {
          // Nothing buffered: return what is ready rather than wait, else read straight into the caller's
          // buffer, never past this chunk's data.
          if (produced > 0) return produced;
          auto got = source_(buf + produced, want);
          if (!got) {
            state_ = State::Failed;
            sourceError_ = got.error();
            return std::unexpected(got.error());
          }
          if (*got == 0) return Fail(errors::IncompleteBody());
          n = std::min(*got, want);
        }
        const std::string_view piece(buf + produced, n);
        if (Signed()) chunkHash_.Update(piece);
        if (wantCRC32_) crc32_ = ::crc32(crc32_, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(n));
        if (bodyHash_) bodyHash_->Update(piece);
        produced += n;
        remaining_ -= n;
        total_ += n;
        if (remaining_ == 0) {
          if (auto ok = EndChunk(); !ok) return std::unexpected(ok.error());
        }
        break;
      }
      case State::SizeLine:
      case State::DataEnd:
      case State::Trailer: {
        if (produced > 0 && pos_ == end_) return produced;
        auto line = NextLine();
        if (!line) return std::unexpected(line.error());
        Result<void> ok;
        if (state_ == State::SizeLine) {
          ok = StartChunk(**line);
        } else if (state_ == State::DataEnd) {
          if (!(*line)->empty()) ok = Fail(Malformed("a chunk's data is longer than its size"));
          else state_ = State::SizeLine;
        } else {
          ok = (*line)->empty() ? EndTrailer() : TrailerLine(**line);
        }
        if (!ok) return std::unexpected(ok.error());
        break;
      }
      case State::Tail: {
        auto more = Fill();
        if (!more) return std::unexpected(more.error());
        if (*more) return Fail(Malformed("data follows the final chunk"));
        state_ = State::Done;
        break;
      }
    }
  }
}

}  // namespace corvessa::s3
