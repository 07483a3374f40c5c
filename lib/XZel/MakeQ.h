/*
 * Quantisation-table blocks for the board's JPEG compressor.
 *
 * A block is 134 bytes laid out like a JPEG DQT segment: marker, length,
 * then table 0 (luminance) and table 1 (chrominance), each a table byte and
 * 64 entries in row-major order.  Entries are at twice the scale of a JFIF
 * file's DQT: the JFIF writer halves them, the board quantises with half of
 * each entry.
 */
#ifndef XZEL_MAKEQ_H
#define XZEL_MAKEQ_H

#ifdef __cplusplus
extern "C" {
#endif

#define XZEL_QTABLE_SIZE 134

/* Allocates a new block scaled by factor (50 gives the base tables, 100
 * doubles them), stores its address in *buf and returns 134.  The caller
 * owns the block.  When it cannot be allocated, *buf is set to NULL and 0
 * is returned. */
int MakeQTables(unsigned int factor, unsigned char **buf);

#ifdef __cplusplus
}
#endif

#endif /* XZEL_MAKEQ_H */
