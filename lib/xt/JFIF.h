/*
 * JFIF files of the JPEG widget.
 *
 * The board compresses and decompresses baseline JPEG data for YCbCr
 * pictures sampled 4:2:2.  jpeg_save_jfif writes one fixed 607-byte header
 * (SOI, APP0 "JFIF" 1.01, SOF0, the widget's two quantisation tables, the
 * standard Huffman tables, SOS) in front of the bytes the board produced.
 * jpeg_load_jfif reads files of exactly that kind and rebuilds them into
 * the form the board decompresses from: a DQT segment at the table block's
 * scale and in row-major order, a DRI segment, one DHT segment with every
 * Huffman table of the file, then everything after the file's SOS segment.
 *
 * Saving.  The name is followed through its symbolic links to the file
 * it leads to; a link stays a link.  A regular file there, or none (a new
 * file, or the end of a dangling link, made when its directory exists), is
 * written under a temporary name in the same directory (created with
 * O_EXCL), flushed to disk and renamed over the old one, so the previous
 * file is replaced whole or not at all; on failure only the temporary file
 * is removed.  A new file gets mode 0644 less the umask; a replacing one
 * the old file's permissions, owner and group, as far as the process may
 * give them (a group it cannot give keeps no permissions).  A name that is
 * not a regular file (a FIFO, a device, /dev/stdout and the other names of
 * descriptors under /proc) is opened, truncated and written in place.
 * Failures are reported by SystemError, one line on standard error:
 *
 *   "Couldn't open jfif file for output"   the name cannot be followed,
 *                                          no temporary file could be
 *                                          made, or an in-place open failed
 *   "Couldn't give jfif file the mode of the old file"
 *   "JFIF header write failed!"            writing the 607 header bytes
 *   "JFIF scan data write failed!"         writing the board's bytes
 *   "Couldn't flush jfif file to disk"     fsync or close of the new file
 *   "Couldn't rename jfif file over the output file"
 *
 * Loading.  A file is read whole into a buffer of its own and parsed there.
 * With shared memory the rebuilt bytes are copied into the segment of the
 * widget's image only after the parse succeeded, so a bad file leaves the
 * picture on display untouched; a file larger than the space behind the
 * image in the segment is refused before it is read.  System failures go
 * to SystemError ("Couldn't open JFIF file for input", "JFIF file data
 * read failed!"); format errors to ShowAlert, which prints them only when
 * the widget's diagnostics resource is True.
 *
 * ParseJFIF results and the texts shown for them:
 *
 *   > 0  length of the rebuilt buffer
 *     0  a component identifier outside 1 to 3: an empty image
 *    -1  "Invalid marker sequence in file!"   not 0xFF, or a marker the
 *        parser does not know before the scan (fill bytes, EOI, restarts,
 *        the reserved codes)
 *    -2  "Unrecognized APP0 marker in file!"  no "JFIF" identifier
 *    -3  "Too many qtables defined in file!"  DQT table byte above 1
 *    -4  "Only 8 bit precision supported!"    in SOF0
 *    -5  "Only YCbCr 422 format supported!"   component count, sampling
 *        factors or Huffman table selectors other than the board's
 *    -6  "JFIF file is missing DHT/DQT sequence!"
 *
 * COM and APP1 to APP15 segments (Exif, ICC profiles, ...) are skipped
 * wherever they stand before the scan.
 *
 * Bounds.  The parser never reads past len bytes nor writes past its
 * stores; malformed structure gets codes of its own:
 *
 *    -7  "JFIF file ends inside a marker segment!"  a marker, a segment
 *        length or a segment's body reaches past the end of the data,
 *        or the data ends before the SOS segment
 *    -8  "Invalid marker segment length in file!"   a length below 2, or
 *        a DRI, SOF0 or SOS segment too short for what it must carry
 *    -9  "DQT segment does not hold whole tables!"  length not 2 + 65 n
 *   -10  "DHT code counts do not match the segment length!"
 *   -11  "Too much Huffman table data in file!"     more than 1024 bytes
 *        of DHT bodies in all
 *
 * Kinds of JPEG the board does not decode, each named:
 *
 *   -12  "progressive JPEG is not supported"        SOF2
 *   -13  "arithmetic-coded JPEG is not supported"   SOF9 to SOF15, DAC
 *   -14  "12-bit JPEG is not supported"             SOF1 of precision 12
 *   -15  "16-bit quantisation tables are not supported"   DQT Pq 1
 *   -16  "lossless JPEG is not supported"           SOF3
 *   -17  "hierarchical JPEG is not supported"       SOF5 to SOF7, DHP, EXP
 *   -18  "extended sequential JPEG is not supported"  SOF1 otherwise
 *   -19  "JPEG picture larger than 4096 x 4096 is not supported"
 *        an SOF0 width or height above JFIF_MAX_SIDE
 *
 * Quantisation tables.  The rebuilt DQT carries each table the file
 * defines once, table 0 before table 1; a table defined twice keeps its
 * last definition, and a table the file does not define is left out, so
 * the board keeps the one it holds for the decompressing GC (its length
 * is 2 + 65 x the number of different tables).  File entries are doubled
 * to the table block's scale; entries above 127, which the block cannot
 * carry, become 255 (the largest the block holds) instead of wrapping.
 *
 * Loader messages besides those above: "File is not a valid JFIF file"
 * (no SOF0, or a zero size in it), "XZelCreateCImage failed: Unknown
 * error", "JFIF file is larger than the shared-memory segment" and
 * "JFIF file is too large" (more than INT_MAX bytes).
 */
#ifndef JFIF_H
#define JFIF_H

#include <X11/Intrinsic.h>
#include "XZelCompress.h"

#ifdef __cplusplus
extern "C" {
#endif

#define JFIF_INVALID_MARKER      (-1)
#define JFIF_UNRECOGNIZED_APP0   (-2)
#define JFIF_TOO_MANY_QTABLES    (-3)
#define JFIF_NOT_8_BIT           (-4)
#define JFIF_NOT_YCBCR_422       (-5)
#define JFIF_MISSING_TABLES      (-6)
#define JFIF_TRUNCATED           (-7)
#define JFIF_BAD_SEGMENT_LENGTH  (-8)
#define JFIF_BAD_DQT_LENGTH      (-9)
#define JFIF_BAD_DHT_COUNTS      (-10)
#define JFIF_HUFFMAN_OVERFLOW    (-11)
#define JFIF_PROGRESSIVE         (-12)
#define JFIF_ARITHMETIC          (-13)
#define JFIF_12_BIT              (-14)
#define JFIF_16_BIT_QTABLES      (-15)
#define JFIF_LOSSLESS            (-16)
#define JFIF_HIERARCHICAL        (-17)
#define JFIF_EXTENDED            (-18)
#define JFIF_TOO_LARGE           (-19)

/* The longest side of a picture the board decompresses: its picture
 * memory holds 4096 x 4096 pixels. */
#define JFIF_MAX_SIDE 4096

/* Bytes of the header written in front of the board's data. */
#define JFIF_HEADER_SIZE 607
/* Bytes of Huffman table data a file may carry. */
#define JFIF_HUFFMAN_STORE_SIZE 1024

/* Saves image (its width, height and size bytes at data) to file with the
 * tables of table, a 134-byte block of MakeQTables.  dpy is not used.
 * 0 on success, -1 on failure (a previous regular file is then
 * untouched). */
int jpeg_save_jfif(Display *dpy, XZelCImage *image, char *file,
                   unsigned char *table);

/* Loads file for the JPEG widget w: with its shared memory into the
 * segment of its current image (that same record is returned), without
 * into a new XZelCImage.  NULL on failure. */
XZelCImage *jpeg_load_jfif(Widget w, char *file);

/* Parses len bytes of a JFIF file at buffer and rewrites the buffer in
 * place into the board's form; *width and *height receive the frame size
 * (set them to 0 first).  w is not used.  The rebuilt length, or one of
 * the codes above. */
int ParseJFIF(Widget w, unsigned char *buffer, int len, int *width,
              int *height);

/* Prints errorMessage and the system's text for theError on standard
 * error, one line, as perror does. */
void SystemError(int theError, char *errorMessage);

/* Prints "JPEG Widget Warning: <theAlert>.\n" on standard output when the
 * JPEG widget w has diagnostics on. */
void ShowAlert(Widget w, char *theAlert);

/* The message jpeg_load_jfif shows for a negative ParseJFIF result, or
 * NULL for a code that is not one of them. */
const char *jpeg_jfif_message(int result);

/* The loader without a widget: with segmentImage (an image over a shared
 * segment) it loads into that image and returns it, without it returns a
 * new image.  Format errors are printed as ShowAlert does when diagnostics
 * is non-zero.  jpeg_load_jfif is this with the widget's values. */
XZelCImage *jpeg_read_jfif(Display *dpy, const char *file,
                           XZelCImage *segmentImage, int diagnostics);

#ifdef __cplusplus
}
#endif

#endif /* JFIF_H */
