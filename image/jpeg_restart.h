// Starting a JPEG decoder at a restart marker instead of the top of the file. When the
// restart interval is a whole number of MCU rows, every marker begins a band of rows whose
// entropy data depends on nothing before it (the DC predictors reset at each marker), so
// a decoder fed the file's header, with the frame height cut to the rows from that band to
// the bottom, and then the entropy data from the marker on, delivers those rows exactly as
// a decoder from the top would. Subsampled chroma is upsampled from the rows above too, so
// such a decoder starts one interval higher and the caller drops that interval's rows.
//
// The markers' offsets come from a table stored in the file (below) once every entry has
// been checked against the file, or else from a scan of the entropy data that goes only as
// far as the rows asked for. Either way each offset is known to hold FF D0..D7 in sequence
// before it is used; a file whose markers are damaged or missing keeps the jumps it can
// prove up to the damage, and the rows beyond are decoded from the top.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

// The stored offset table: one or more APP9 segments, anywhere among the header segments
// before SOS (a writer puts them right after SOI). Each segment is
//   FF E9, length (2 bytes, big-endian, counting itself and what follows),
//   JPEG_RST_TABLE_ID with its terminating zero (15 bytes),
//   version (1 byte, JPEG_RST_TABLE_VERSION),
//   restart interval in MCUs (4 bytes), as in the file's DRI segment,
//   markers in the scan (4 bytes): the RST markers of the whole entropy data, that is
//     the number of restart intervals less one,
//   first entry (4 bytes) and entries (4 bytes) held by this segment,
//   the entries: 8 bytes each, the file offset of the 0xFF byte of RST marker number
//     `first` + i, counted from 0 in the order the markers appear (marker k is
//     FF D0 + k mod 8).
// All integers big-endian. Segments cover the markers in order, first entries 0, n1,
// n1 + n2, ...; a table that does not cover every marker, or any entry that fails its
// check, is ignored as a whole.
#define JPEG_RST_TABLE_ID "MUNDOSCOPE-RST"
enum {
  JPEG_RST_TABLE_MARKER = JPEG_APP0 + 9,
  JPEG_RST_TABLE_VERSION = 1,
  JPEG_RST_TABLE_HEADER_BYTES = 32,  // id, version and the four counts
  JPEG_RST_TABLE_MAX_ENTRIES = (65535 - 2 - JPEG_RST_TABLE_HEADER_BYTES) / 8,
};

// Writes one table segment (marker, length and payload) for entries `first` ..
// `first` + `count` - 1 of `offsets` into `out`. Returns the bytes written, or 0 when
// `count` exceeds JPEG_RST_TABLE_MAX_ENTRIES or `cap` is too small.
size_t jpeg_restart_table_segment(uint8_t *out, size_t cap, uint32_t interval_mcus,
                                  uint32_t markers, uint32_t first, uint32_t count,
                                  const uint64_t *offsets);

// Feeds libjpeg the header with the frame height patched, then the entropy data from one
// interval on, with every restart marker renumbered as if that interval were the first.
struct JpegRestartSource {
  jpeg_source_mgr pub;   // first, so that cinfo.src points at the whole struct
  int fd;
  int64_t pos;           // file offset of the next byte to read
  int64_t header_end;    // end of the header part (the end of SOS)
  int64_t data_start;    // where the entropy data is taken up once the header is read
  int64_t height_at;     // file offset of the frame height in SOF
  uint16_t height;       // the frame height to give instead
  int shift;             // restart numbers are lowered by this, modulo 8
  bool in_header;
  bool prev_ff;          // the last byte handed out was 0xFF
  bool fed_any;
  JOCTET buffer[65536];
};

struct JpegRestart {
  // Geometry, from the decoder at open.
  int32_t rows_per_interval;  // image rows per restart interval
  int32_t intervals;          // restart intervals in the image
  int32_t context;            // 1: a jump starts one interval above the rows it serves
  uint32_t interval_mcus;     // the file's restart interval
  int32_t mcu_width;          // image columns of an MCU
  int32_t mcu_rows;           // MCU rows of a restart interval
  int32_t width, height;
  // Header, read at the first jump.
  bool prepared;              // the header has been read
  bool usable;                // jumps are possible (until the header shows otherwise)
  int64_t height_at;          // file offset of SOF's height field (the width follows)
  int64_t data_start;         // file offset of the first entropy byte (end of SOS)
  int64_t file_size;
  // Interval starts: starts[i] is the file offset of interval i's first entropy byte,
  // known and checked for i < known.
  int64_t *starts;
  int32_t known;
  int64_t scan_at;            // where the scan for further markers goes on
  bool scan_done;             // the scan met the end of the data, or damage
  bool scan_prev_ff;
  // Counters, for tests and benchmarks.
  uint32_t table_used;        // 1 when the stored table passed its checks
  uint32_t table_rejected;    // 1 when a stored table was found and ignored
  uint64_t scanned_bytes;     // entropy bytes scanned for markers
  JpegRestartSource src;
};

// Examines the started decoder of a freshly opened file: returns the restart state when
// its restart interval is a whole number of MCU rows in a single interleaved baseline
// Huffman scan (nothing is read from the file yet), else null (no memory: null too).
JpegRestart *jpeg_restart_new(const jpeg_decompress_struct *cinfo);

// Releases the state. Null is ignored.
void jpeg_restart_free(JpegRestart *rs);

// The interval a decoder should start at to deliver `row`, given that the current decoder
// would next deliver row `position` (-1: it has to start again anyway): a positive interval
// whose start is known and checked, when that saves a restart from the top or a forward
// skip of more than JPEG_JUMP_MIN_INTERVALS intervals; -1 otherwise. May read the header
// and scan the file for markers.
enum { JPEG_JUMP_MIN_INTERVALS = 3 };
int32_t jpeg_restart_choose(JpegRestart *rs, int fd, int row, int64_t position);

// Makes `cinfo` (created, with no source yet) read the file through `fd` as a JPEG whose
// first rows are those of `interval`, as given by jpeg_restart_choose: it then delivers
// rows interval * rows_per_interval .. height - 1 of the image.
void jpeg_restart_attach(JpegRestart *rs, j_decompress_ptr cinfo, int fd, int32_t interval);
