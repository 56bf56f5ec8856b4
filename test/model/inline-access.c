/* SPDX-License-Identifier: MIT */
/* The header's inline read and write, each in a function of its own, built
   with the build's compiler and options: the instructions that a caller's
   ZOR_AtomicRead and ZOR_AtomicWrite compile to, which the model check
   reads as it reads the library's. */
#include <zor-psr.h>

ZOR_Int32 zor_inline_AtomicRead(ZOR_Int32 *word);
void zor_inline_AtomicWrite(ZOR_Int32 *word, ZOR_Int32 value);

ZOR_Int32 zor_inline_AtomicRead(ZOR_Int32 *word)
{
    return ZOR_AtomicRead(word);
}

void zor_inline_AtomicWrite(ZOR_Int32 *word, ZOR_Int32 value)
{
    ZOR_AtomicWrite(word, value);
}
