/* Umbrella header of libXZel: the client interface of "ZelmoraVideo". */
#ifndef XZEL_H
#define XZEL_H

#include "XZelVideo.h"

#endif /* XZEL_H */
