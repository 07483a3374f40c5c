/*
 * Loads Xlib's locale tables on a helper thread while the program opens
 * its display, so that the toolkit finds them loaded when it builds its
 * first resource database.
 */
#ifndef LOCALE_WARMUP_H
#define LOCALE_WARMUP_H

/* Call before any other Xlib or toolkit call. */
void StartLocaleWarmup(void);

/* Call once the toolkit is initialised. */
void FinishLocaleWarmup(void);

#endif
