// The header of a JPEG file: the markers from SOI up to the first SOS (frame, Huffman
// tables, restart interval, first scan, and every other segment handed to the caller), read
// with pread, the file offset left alone. The one header walk of both programs: the
// viewer's entropy index reads its frame and tables here, the data tool the layout that
// decides whether a source can be copied, and where the segments lie that a copy leaves
// out. Nothing is decoded; the checks are those libjpeg makes as jpeg_read_header reads
// a header (frame types it supports, 8-bit samples, sizes, sampling factors, the scan's
// components), so that a header read here is one libjpeg reads too; what libjpeg checks
// only as it starts decoding (table numbers, blocks in an MCU, spectral selection) is
// left to the user of the header.
// Cost: one pread per segment (payloads up to 64 KiB, in one buffer).
#pragma once

#include <cstddef>
#include <cstdint>

enum {
  JPEG_HEADER_MAX_COMPONENTS = 10,  // in a frame, as libjpeg allows
  JPEG_HEADER_MAX_SCAN_COMPONENTS = 4,
  JPEG_HEADER_MAX_DIMENSION = 65500,
};

// One DHT table as the file gives it: codes of each length 1..16, then the symbols.
struct JpegHuffSpec {
  bool defined;
  uint8_t bits[17];  // [0] unused
  uint8_t vals[256];
};

struct JpegHeader {
  // Frame (SOF).
  int sof;                 // its marker code: 0xC0 baseline, 0xC1, 0xC2 progressive, 0xC9,
                           // 0xCA arithmetic
  bool progressive;
  bool arithmetic;
  int32_t width, height;
  int components;
  uint8_t id[JPEG_HEADER_MAX_COMPONENTS];
  uint8_t h[JPEG_HEADER_MAX_COMPONENTS], v[JPEG_HEADER_MAX_COMPONENTS];  // 1..4
  int max_h, max_v;
  // Tables and restart interval in force at the first scan.
  JpegHuffSpec dc[4], ac[4];
  uint32_t restart_interval;  // MCUs, 0 for none
  // The first scan (SOS).
  int scan_components;
  uint8_t scan_comp[JPEG_HEADER_MAX_SCAN_COMPONENTS];  // frame component of each, in order
  uint8_t scan_dc[JPEG_HEADER_MAX_SCAN_COMPONENTS], scan_ac[JPEG_HEADER_MAX_SCAN_COMPONENTS];  // 0..15
  int ss, se, ah, al;          // spectral selection and successive approximation
  int64_t data_start;          // file offset of the first entropy-coded byte
};

// One segment of the header, as the walk hands it on.
struct JpegHeaderSegment {
  int code;                 // the marker code (0xC0 .. 0xFE)
  int64_t at;               // file offset of its 0xFF
  uint32_t length;          // its length field: 2 + payload bytes
  const uint8_t *payload;   // valid during the call only
};

// Called for every segment in file order, SOF and SOS once they passed their checks, the
// header as read so far in `h`. Returning false ends the walk as a failure.
typedef bool (*JpegHeaderVisit)(void *ctx, const JpegHeader *h, const JpegHeaderSegment *s);

// Reads the header of the JPEG on `fd` into `h`, calling `visit` (may be null) for each
// segment. True once the first SOS is read and checked; false for a file that is not a
// JPEG or whose header libjpeg would refuse, or a failed read (errno then set, else 0).
bool jpeg_header_read(int fd, JpegHeader *h, JpegHeaderVisit visit, void *ctx);

// More than one scan is needed to decode the image (progressive, or components in
// separate scans): libjpeg then holds every coefficient of the image.
bool jpeg_header_multiple_scans(const JpegHeader *h);
