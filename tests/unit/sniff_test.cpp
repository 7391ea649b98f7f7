/*
 * Checks the content type guessed from the first bytes of a body. Tables pair an input with the
 * expected type, and one helper runs each table. Inputs that match no signature end as plain text
 * or, if they hold a binary control byte, as an octet stream. Near misses therefore also show
 * which of the two fallbacks applies. Further tables cover leading blanks, the MP4 box, the
 * 512-byte limit and the order of the signatures.
 */
#include "http/sniff.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rp::http {
namespace {

using namespace std::literals;

constexpr auto html = "text/html; charset=utf-8"sv;
constexpr auto plain = "text/plain; charset=utf-8"sv;
constexpr auto octet = "application/octet-stream"sv;
constexpr auto mp4 = "video/mp4"sv;

// The input is a std::string because many cases contain NUL bytes; the s suffix on their literals
// keeps what follows the NUL.
struct sniff_case {
  const char* name;
  std::string input;
  std::string_view expected;
};

void expect_all(const std::vector<sniff_case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_content_type(c.input), c.expected);
  }
}

// Most significant byte first, so 20 becomes 00 00 00 14.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// An "ftyp" box header with the given size field; `rest` starts at offset 8.
std::string ftyp(std::uint32_t size, std::string_view rest) {
  // The size is written as given and not computed, so a case can state one that disagrees with the
  // data.
  return be32(size) + "ftyp" + std::string(rest);
}

TEST(Sniff, EverySignatureInTheTable) {
  // Some literals are split after a hex escape because the escape takes in all hex digits that
  // follow: "\x00" joined to "AIFF" would be read as one longer escape. The "LP" mark of the eot
  // case has to sit at offset 34, hence the 34 bytes in front.
  expect_all({
      {"doctype", "<!DOCTYPE HTML>", html},
      {"html", "<HTML>", html},
      {"head", "<HEAD>", html},
      {"script", "<SCRIPT src=x>", html},
      {"iframe", "<IFRAME>", html},
      {"h1", "<H1>", html},
      {"div", "<DIV>", html},
      {"font", "<FONT>", html},
      {"table", "<TABLE>", html},
      {"a", "<A href=x>", html},
      {"style", "<STYLE>", html},
      {"title", "<TITLE>", html},
      {"b", "<B>", html},
      {"body", "<BODY>", html},
      {"br", "<BR>", html},
      {"p", "<P>", html},
      {"comment", "<!-- x -->", html},
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBF\x01"s, "text/plain; charset=utf-8"},
      {"icon", "\x00\x00\x01\x00\x01"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01"s, "image/x-icon"},
      {"bmp", "BM\x36\x00"s, "image/bmp"},
      {"gif87a", "GIF87a\x01\x00"s, "image/gif"},
      {"gif89a", "GIF89a\x01\x00"s, "image/gif"},
      {"webp", "RIFF\x00\x12\xFF\x01WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"snd", ".snd\x00\x00"s, "audio/basic"},
      {"aiff",
       "FORM\x00\x00\x10\x00"
       "AIFF"s,
       "audio/aiff"},
      {"mp3", "ID3\x04\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi",
       "RIFF\x10\x20\x30\x40"
       "AVI LIST"s,
       "video/avi"},
      {"wave", "RIFF\x24\x08\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4", ftyp(20, "isom\x00\x00\x02\x00mp41"s), mp4},
      {"webm", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},
      {"eot", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
      {"ttf", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"otf", "OTTO\x00\x10"s, "font/otf"},
      {"ttc", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"rar5", "Rar!\x1A\x07\x01\x00\x33"s, "application/x-rar-compressed"},
      {"wasm",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
      {"text", "plain words\n", plain},
  });
}

TEST(Sniff, TagNeedsSpaceOrCloseAfterItAndIgnoresCase) {
  // The byte after the tag name must be a blank or ">", so a tab, a slash or the end of the input
  // rules the tag out. The last two cases guard the case folding: clearing bit 0x20 in every byte
  // would turn "1" into 0x11 and a blank into NUL, so only letters may be folded.
  expect_all({
      {"lower case", "<html>", html},
      {"mixed case doctype", "<!doctype HtMl>", html},
      {"space after", "<body onload=x>", html},
      {"comment closed at once", "<!-->", html},
      {"letter after", "<htmlx>", plain},
      {"slash after", "<br/>", plain},
      {"tab after", "<p\t>", plain},
      {"tab inside doctype", "<!DOCTYPE\tHTML>", plain},
      {"nothing after", "<html", plain},
      {"longer tag sharing a prefix", "<bx>", plain},
      {"digit not case-folded", "<h\x11>", octet},
      {"blank not case-folded", "<!DOCTYPE\x00HTML>"s, octet},
  });
}

TEST(Sniff, OnlyTagsAndXmlSkipLeadingBlanks) {
  // Tags and the XML mark may follow blanks, while other signatures must start at the first byte.
  // After a blank, the PDF and GIF marks hold only text bytes and end as plain text, but the PNG
  // mark contains 0x1A and ends as an octet stream.
  expect_all({
      {"tag after blanks", " \t\r\n\f<hTmL>", html},
      {"xml after blanks", "\n\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml is lower case only", "<?XML version=\"1.0\"?>", plain},
      {"xml needs no byte after", "<?xml", "text/xml; charset=utf-8"},
      {"vertical tab is not a blank", "\v<html>", octet},
      {"png after a blank", " \x89PNG\r\n\x1A\n"s, octet},
      {"pdf after a blank", " %PDF-1.7", plain},
      {"gif after a blank", "\nGIF89a", plain},
  });
}

TEST(Sniff, WildcardSignaturesNeedEveryByte) {
  // The UTF-16 marks need two more bytes, whatever their value, after the two fixed ones. With
  // fewer the input falls back to text, because high bytes count as text.
  expect_all({
      {"utf-16be bom alone", "\xFE\xFF"s, plain},
      {"utf-16le bom one short", "\xFF\xFEh"s, plain},
      {"riff webp one short", "RIFF\x01\x02\x03\x04WEBPV"s, octet},
      {"eot one short", std::string(33, 'x') + "LP", plain},
      {"eot any bytes in front", std::string(34, 'x') + "LP", "application/vnd.ms-fontobject"},
      {"riff with another form", "RIFF\x01\x02\x03\x04XXXX"s, octet},
  });
}

TEST(Sniff, Mp4BoxRules) {
  // The box size must be a multiple of four and no larger than the data. Brands are read every
  // four bytes from offset 8 up to the box size, skipping the minor version at 12: with size 24
  // they sit at 8, 16 and 20. A brand matches on its first three bytes, "mp4". The failing cases
  // end as octet streams because the size field contains NUL bytes.
  expect_all({
      {"major brand", ftyp(12, "mp42"), mp4},
      {"compatible brand last", ftyp(24, "isom\x00\x00\x02\x00iso2mp41"s), mp4},
      {"only three bytes compared", ftyp(12, "mp4X"), mp4},
      {"box smaller than data", ftyp(12, "mp42") + "trailing bytes", mp4},
      {"minor version skipped",
       ftyp(16,
            "isom"
            "mp41"
            "iso2"),
       octet},
      {"brand beyond box size", ftyp(16, "isomxxxxisommp41"), octet},
      {"size not a multiple of four", ftyp(14, "mp42xx"), octet},
      {"size larger than data", ftyp(20, "mp42xxxx"), octet},
      {"size zero", ftyp(0, "mp42"), octet},
      {"size eight", ftyp(8, "mp42"), octet},
      {"fewer than twelve bytes", ftyp(8, "mp4"), octet},
      {"not ftyp", be32(12) + "moovmp42", octet},
  });
}

TEST(Sniff, TextAllowsOnlyTextControls) {
  // One binary control byte is enough to make the input an octet stream. Tab, line feed, form
  // feed, carriage return and escape are allowed, as are 0x7F and the bytes above it.
  expect_all({
      {"escape is text", "red \x1B[31m text", plain},
      {"high bytes are text", "caf\xC3\xA9 \xFF\x80", plain},
      {"delete is text", "a\x7F", plain},
      {"blanks only", " \t\r\n\f", plain},
      {"nul", "words\x00words"s, octet},
      {"backspace", "a\x08", octet},
      {"vertical tab", "a\x0B", octet},
      {"shift out", "a\x0E", octet},
      {"substitute", "a\x1A", octet},
      {"file separator", "a\x1C", octet},
      {"unit separator", "a\x1F", octet},
  });
}

// With no bytes there is no signature to match and no binary byte to find, so the text fallback
// applies.
TEST(Sniff, EmptyInputIsText) {
  EXPECT_EQ(detect_content_type(""), plain);
}

// Index 511 is the last one seen. After 506 blanks the six bytes of "<html>" end exactly there;
// one more blank pushes the ">" out of sight and the tag no longer counts. In the MP4 case the
// brand starts at 8 + 4 + 492 = 504 and ends with the box at 508, while a box of 516 is larger
// than the bytes seen.
TEST(Sniff, OnlyFirst512BytesAreSeen) {
  std::string letters(600, 'a');
  std::string nul_at_549 = letters;
  nul_at_549[549] = '\0';
  std::string nul_at_511 = letters;
  nul_at_511[511] = '\0';
  expect_all({
      {"nul beyond the cut", nul_at_549, plain},
      {"nul at the last byte seen", nul_at_511, octet},
      {"tag inside the cut", std::string(506, ' ') + "<html>", html},
      {"tag close beyond the cut", std::string(507, ' ') + "<html>", plain},
      {"tag beyond the cut", std::string(520, ' ') + "<html>\x01"s, plain},
      {"mp4 brand at the end of the cut",
       ftyp(508, "isom" + std::string(492, 'x') + "mp41" + std::string(100, 'x')), mp4},
      {"mp4 box larger than the cut", ftyp(516, "mp42" + std::string(600, 'x')), octet},
  });
}

TEST(Sniff, EarlierSignatureWins) {
  // Each input matches two rules at once. The filler lengths put "LP" at offset 34: 5 + 29 after
  // the PDF mark, 6 + 28 after the tag, and 8 + 4 + 22 in the MP4 box.
  expect_all({
      {"pdf before eot", "%PDF-" + std::string(29, 'x') + "LP", "application/pdf"},
      {"html before eot", "<html>" + std::string(28, 'x') + "LP", html},
      {"mp4 before eot", ftyp(36, "mp42" + std::string(22, 'x') + "LP"), mp4},
      {"eot before text", std::string(34, ' ') + "LP", "application/vnd.ms-fontobject"},
  });
}

}  // namespace
}  // namespace rp::http
