/*
** The formatting half of RtPrintf, shared by every platform layer: the
** text is formatted whole, then handed to the platform's writer in one
** piece.
*/
#ifndef MORZ_RT_FORMAT_H
#define MORZ_RT_FORMAT_H

#include "rt_platform.h"

#include <cstdarg>
#include <cstddef>

/* Write nText bytes at pchText to the console in one piece; false when the
** console refuses them. */
typedef bool (*RtWriteText)(const char* pchText, size_t nText);

/*
** Format szFormat with ap and pass the whole text to pfnWrite once.
** Returns the length of the text, or a negative value when formatting or
** writing fails.
*/
int RtFormatAndWrite(RtWriteText pfnWrite, const char* szFormat, va_list ap) RT_PRINTF_FORMAT(2, 0);

#endif /* MORZ_RT_FORMAT_H */
