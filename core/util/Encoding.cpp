#include "core/util/Encoding.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/error/ErrorCodes.h"
#include "core/error/ErrorTable.h"

namespace qk {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each byte in the alphabet; 64 marks a byte that is not base64. The decoder also
// reads the URL-safe alphabet ('-' for '+', '_' for '/'): identity providers hand out WebAuthn
// credential ids in it, and an id cut short at its first '-' names another credential.
constexpr unsigned char kNotBase64 = 64;
struct DecodeTable {
  unsigned char value[256];
  constexpr DecodeTable() : value() {
    for (int i = 0; i < 256; ++i) value[i] = kNotBase64;
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] =
        static_cast<unsigned char>(i);
    value[static_cast<unsigned char>('-')] = 62;
    value[static_cast<unsigned char>('_')] = 63;
  }
};
constexpr DecodeTable kDecode;

// Encoded texts must stay addressable by an int: 4 * groups + 1 must not overflow.
constexpr int64_t kMaxGroups = int64_t{1} << 29;

inline unsigned char decodeValue(char c) { return kDecode.value[static_cast<unsigned char>(c)]; }

// Number of leading alphabet characters of a zero-terminated text, looking at no more than
// `limit` bytes.
size_t countBase64(const char* text, size_t limit) {
  size_t n = 0;
  while (n < limit && decodeValue(text[n]) != kNotBase64) ++n;
  return n;
}

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

#ifdef QK_TEST_HOOKS
std::atomic<test_hooks::ClockFunction> httpDateClock{nullptr};
#endif

int readRealtimeClock(struct timespec* now) {
#ifdef QK_TEST_HOOKS
  if (test_hooks::ClockFunction clock = httpDateClock.load()) return clock(CLOCK_REALTIME, now);
#endif
  return clock_gettime(CLOCK_REALTIME, now);
}

// A failing C call whose errno was left at 0 is still a failure.
int systemFailureCode(int errnoValue) {
  const int code = errnoToErrorCode(errnoValue);
  return code != 0 ? code : ZT_EFAIL;
}

}  // namespace

#ifdef QK_TEST_HOOKS
void test_hooks::setHttpDateClock(ClockFunction clock) { httpDateClock.store(clock); }
#endif

int base64EncodeRaw(char* out, const unsigned char* bytes, int count) {
  char* p = out;
  int i = 0;
  for (; count - i >= 3; i += 3) {
    const unsigned b0 = bytes[i], b1 = bytes[i + 1], b2 = bytes[i + 2];
    *p++ = kAlphabet[b0 >> 2];
    *p++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    *p++ = kAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
    *p++ = kAlphabet[b2 & 63];
  }
  if (count - i == 1) {
    const unsigned b0 = bytes[i];
    *p++ = kAlphabet[b0 >> 2];
    *p++ = kAlphabet[(b0 & 3) << 4];
    *p++ = '=';
    *p++ = '=';
  } else if (count - i == 2) {
    const unsigned b0 = bytes[i], b1 = bytes[i + 1];
    *p++ = kAlphabet[b0 >> 2];
    *p++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    *p++ = kAlphabet[(b1 & 15) << 2];
    *p++ = '=';
  }
  *p++ = '\0';
  return static_cast<int>(p - out);
}

int base64DecodeRaw(unsigned char* out, const char* text) {
  const size_t n = countBase64(text, SIZE_MAX);
  unsigned char* p = out;
  const char* in = text;
  size_t remaining = n;
  while (remaining > 4) {
    const unsigned c0 = decodeValue(in[0]), c1 = decodeValue(in[1]), c2 = decodeValue(in[2]),
                   c3 = decodeValue(in[3]);
    *p++ = static_cast<unsigned char>((c0 << 2) | (c1 >> 4));
    *p++ = static_cast<unsigned char>((c1 << 4) | (c2 >> 2));
    *p++ = static_cast<unsigned char>((c2 << 6) | c3);
    in += 4;
    remaining -= 4;
  }
  const size_t r = remaining;
  if (r >= 2) {
    const unsigned c0 = decodeValue(in[0]), c1 = decodeValue(in[1]);
    *p++ = static_cast<unsigned char>((c0 << 2) | (c1 >> 4));
    if (r >= 3) {
      const unsigned c2 = decodeValue(in[2]);
      *p++ = static_cast<unsigned char>((c1 << 4) | (c2 >> 2));
      if (r == 4) {
        const unsigned c3 = decodeValue(in[3]);
        *p++ = static_cast<unsigned char>((c2 << 6) | c3);
      }
    }
  }
  *p = 0;
  return static_cast<int>(((n + 3) / 4) * 3 - ((4 - r) & 3));
}

int base64Encode(const void* bytes, int count, std::string* out) {
  if (bytes == nullptr || out == nullptr) return ZT_EINVAL;
  out->clear();
  // Refused rather than answered with an empty text and success: a caller that checks the
  // result must not go on with nothing.
  if (count < 0) return ZT_EINVAL;
  const int64_t groups = (static_cast<int64_t>(count) + 2) / 3;
  if (groups >= kMaxGroups) return ZT_EOUTOFRANGE;
  out->resize(static_cast<size_t>(4 * groups + 1));
  const int written = base64EncodeRaw(out->data(), static_cast<const unsigned char*>(bytes), count);
  out->resize(static_cast<size_t>(written - 1));
  return 0;
}

int base64EncodeVector(const std::vector<uint8_t>& bytes, std::string* out) {
  if (bytes.data() == nullptr || out == nullptr) return ZT_EINVAL;
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
    out->clear();
    return ZT_EOUTOFRANGE;
  }
  return base64Encode(bytes.data(), static_cast<int>(bytes.size()), out);
}

SecureBuffer base64EncodeSecure(const SecureBuffer& bytes) {
  if (bytes.size == 0 || bytes.data == nullptr) return SecureBuffer();
  const uint64_t groups = (bytes.size + 2) / 3;
  if (groups >= static_cast<uint64_t>(kMaxGroups)) return SecureBuffer();
  SecureBuffer encoded(4 * groups + 1);
  const int written = base64EncodeRaw(reinterpret_cast<char*>(encoded.data), bytes.data,
                                      static_cast<int>(bytes.size));
  encoded.resize(static_cast<uint64_t>(written - 1));
  return encoded;
}

SecureBuffer base64DecodeToSecureBuffer(const SecureBuffer& text) {
  if (text.size == 0 || text.data == nullptr) return SecureBuffer();
  const char* chars = reinterpret_cast<const char*>(text.data);
  const size_t n = countBase64(chars, text.size);
  if ((n + 3) / 4 >= static_cast<size_t>(kMaxGroups)) return SecureBuffer();
  SecureBuffer decoded(((n + 3) / 4) * 3 + 1);
  // The text's own trailing zero ends the run, so the raw decoder sees exactly n characters.
  const int length = base64DecodeRaw(decoded.data, chars);
  decoded.resize(static_cast<uint64_t>(length));
  return decoded;
}

int base64DecodeToVector(const std::string& text, std::vector<uint8_t>* out) {
  if (text.empty() || out == nullptr) return ZT_EINVAL;
  out->clear();
  const size_t n = countBase64(text.c_str(), text.size());
  if ((n + 3) / 4 >= static_cast<size_t>(kMaxGroups)) return ZT_EOUTOFRANGE;
  out->resize(((n + 3) / 4) * 3 + 1);
  const int length = base64DecodeRaw(out->data(), text.c_str());
  out->resize(static_cast<size_t>(length));
  return 0;
}

std::string base64ToBase64Url(const std::string& text) {
  std::string url = text.substr(0, text.find('='));
  for (char& c : url) {
    if (c == '+') {
      c = '-';
    } else if (c == '/') {
      c = '_';
    }
  }
  return url;
}

int httpDate(std::string* out) {
  if (out == nullptr) return ZT_EINVAL;
  out->clear();
  struct timespec now {};
  errno = 0;
  if (readRealtimeClock(&now) != 0) return systemFailureCode(errno);
  struct tm utc {};
  errno = 0;
  // gmtime_r: the request date is made on probe and login-flow threads at the same time.
  if (gmtime_r(&now.tv_sec, &utc) == nullptr) return systemFailureCode(errno);
  char buffer[34] = {};
  const int length =
      std::snprintf(buffer, sizeof(buffer), "---, %02d --- %d %d:%02d:%02d.%03d GMT",
                    utc.tm_mday, utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec,
                    static_cast<int>(now.tv_nsec / 1000000));
  // Only a year past 9999 makes the text longer than the buffer; a cut date is no date.
  if (length < 0 || static_cast<size_t>(length) >= sizeof(buffer)) return ZT_EOUTOFRANGE;
  *out = buffer;
  if (utc.tm_wday < 0 || utc.tm_wday > 6 || utc.tm_mon < 0 || utc.tm_mon > 11) {
    out->clear();
    return ZT_EOUTOFRANGE;
  }
  out->replace(0, 3, kWeekdays[utc.tm_wday]);
  out->replace(8, 3, kMonths[utc.tm_mon]);
  return 0;
}

}  // namespace qk
