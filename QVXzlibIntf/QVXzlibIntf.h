/*
 * QVXzlibIntf.h - the public interface of libQVXzlibIntfa.so
 * (QVXzlibIntfa.dll on Windows)
 *
 * The library decompresses zlib data (RFC 1950 around RFC 1951 deflate) for
 * the host that loads it.  It has three exports and nothing else: an
 * in-memory inflate, a reader of the chunked container, and a marker.
 *
 * Ownership.  The caller owns every stream and every input byte, before,
 * during and after a call.  The library only reads from an input stream and
 * appends to an output stream at their current positions; it never seeks,
 * flushes or closes them.  It owns only what it allocates inside one call and
 * releases all of it before the call returns, on every way out.
 *
 * Output after a failure.  Bytes written before a failure stay written; the
 * library never takes them back.  Each function below says which bytes those
 * are.
 *
 * Threads.  The library has no global or static state, takes no locks of
 * its own and starts no threads (on Windows, the system calls that find the
 * caller's C runtime, below, take the loader's own lock briefly).  Calls may
 * run on several threads at once, provided that no two of them use the same
 * stream at the same time (stdio's own locking makes such calls safe, but
 * their output interleaves).
 *
 * Errors.  A decompression function returns false and nothing else: no
 * message, no error code, no log.  A stream whose error indicator is set when
 * the call starts fails at its first write (or short read).
 *
 * Windows: whose streams.  A FILE belongs to the C runtime that opened it,
 * and only that runtime's calls may touch it.  On each call the library
 * finds the runtime of the module (program or DLL) that the call returns
 * to, as that module's imports name it: msvcrt.dll or crtdll.dll, one of
 * msvcr70.dll to msvcr120.dll, the Universal C Runtime (ucrtbase.dll, or its
 * api-ms-win-crt-stdio set), or a debug build of one (msvcrtd.dll,
 * msvcr100d.dll and the like, ucrtbased.dll); where it imports several, the
 * one it imports a file opener from (fopen(), _wfopen(), _fdopen(),
 * tmpfile() and the like), or failing that the one it takes stdin, stdout
 * and stderr from.  It reads and writes the streams through that runtime's
 * fread(), fwrite() and ferror(), and keeps nothing between calls.  A caller
 * whose imports name no C runtime (a program linked with a static runtime,
 * /MT, has one of its own inside it, which no DLL can reach) or several with
 * nothing to choose between them gets false from both decompression
 * functions before either stream is touched: nothing is read or written.
 * Hand the library a stream from code on the runtime that opened it, in a
 * call that returns there: a wrapper in another module that tail-calls the
 * function, or a stub outside any module (a JIT's, a hook's), leaves the
 * call credited to another module, or to none.
 */
#ifndef QVXZLIBINTF_H
#define QVXZLIBINTF_H

#include <climits>
#include <cstdint>
#include <cstdio>
#include <type_traits>

/*
 * QVXZLIBINTF_API marks the three exports.  On Windows it exports them while
 * the module itself is built (QVXZLIBINTF_BUILDING defined) and imports them
 * in a host; elsewhere it gives them default visibility in a library whose
 * other symbols are hidden.  A build of the module that names its exports in
 * a module-definition file defines it empty.
 */
#if !defined(QVXZLIBINTF_API)
#  if defined(_WIN32)
#    if defined(QVXZLIBINTF_BUILDING)
#      define QVXZLIBINTF_API __declspec(dllexport)
#    else
#      define QVXZLIBINTF_API __declspec(dllimport)
#    endif
#  else
#    define QVXZLIBINTF_API __attribute__((visibility("default")))
#  endif
#endif

/*
 * QVXZLIBINTF_CALL is the calling convention of the three functions: on
 * Windows __cdecl, whatever convention the host compiles with otherwise
 * (/Gz, /Gr or /Gv), since the convention is part of the names the DLL
 * exports; elsewhere the platform's only one.
 */
#if !defined(QVXZLIBINTF_CALL)
#  if defined(_WIN32)
#    define QVXZLIBINTF_CALL __cdecl
#  else
#    define QVXZLIBINTF_CALL
#  endif
#endif

/*
 * QVXzlibIntfLength is the type of decompressInventor()'s length: an unsigned
 * 32-bit count of bytes, declared unsigned long where that type is 32 bits
 * wide (i386 Linux, Windows) and std::uint32_t elsewhere (x86_64, aarch64
 * and s390x Linux).  The type is part of the export's decorated name, so a
 * host must declare it the same way; including this header does.
 */
using QVXzlibIntfLength =
    std::conditional_t<ULONG_MAX == 0xffffffffUL, unsigned long, std::uint32_t>;
static_assert(sizeof(QVXzlibIntfLength) * CHAR_BIT == 32,
              "the length is a 32-bit count");

/*
 * decompressInventor() inflates the one zlib stream held in data[0, length)
 * and appends the decompressed bytes to output.
 *
 * Returns true when the stream was decompressed to its end and its Adler-32
 * trailer matched.  Bytes after the end of the stream are not looked at.
 *
 * Returns false when data is null or length is 0, when the header is invalid
 * or asks for a preset dictionary, when the deflate data is corrupt, when the
 * trailer does not match, when the stream is cut short, when zlib cannot
 * allocate its state, when a write to output fails (fewer bytes taken, or
 * the stream's error indicator set), or on Windows when the caller's C
 * runtime cannot be told (above; nothing is written).
 *
 * The output is produced in passes of at most 1024 bytes, each written with
 * one fwrite(); with the whole stream present every pass but the last is
 * exactly 1024 bytes.  After a failure output holds every pass before the
 * one that failed.  A stream cut short has had everything its bytes
 * decompress to written; nothing of a stream whose header fails or asks for
 * a dictionary is written.
 *
 * data is only read, never past length bytes, and is not kept after the
 * call.  It is not const only for compatibility with existing hosts.
 */
QVXZLIBINTF_API bool QVXZLIBINTF_CALL decompressInventor(unsigned char* data,
                                                         QVXzlibIntfLength length,
                                                         FILE* output);

/*
 * decompressTorvane2006() reads a chunked container from input, starting at
 * its current position, and appends each chunk's decompressed bytes to
 * output, in order, one fwrite() per chunk.
 *
 * The container is: a 4-byte prefix word (only when prefixAbsent is false),
 * a 16-byte header, then chunk records of 4-byte uncompressed size U, 4-byte
 * compressed size C (both unsigned little-endian) and C bytes holding one
 * zlib stream.  Both the prefix and the header are skipped unread.
 *
 * Returns true when the container ended: at the end of input before a record
 * starts (including an input that ends in the prefix or header), or at a
 * record with U or C equal to 0 (its C bytes are not read).  A chunk whose
 * zlib header asks for a preset dictionary is skipped.
 *
 * Returns false when a chunk fails to decompress (corrupt data, bad header
 * or trailer, a stream that does not end within its C bytes, more than U
 * bytes of output), when zlib cannot allocate its state, when a record is
 * cut short by the end of input (a complete U of 0 still ends the container
 * with true), when reading input fails (a short read with the stream's error
 * indicator set), when a write to output fails, or on Windows when the
 * caller's C runtime cannot be told (above; nothing is read or written).  A
 * chunk whose data is cut short decompresses over the bytes actually read,
 * and succeeds only if its stream is complete within them.
 *
 * After a failure output holds the output of the chunks before the failing
 * one and nothing of that chunk.  Input is left after the last byte read.
 *
 * Throws std::bad_alloc when a chunk buffer (C or U bytes, taken as they
 * stand, up to 4 GiB - 1 each) cannot be allocated; both buffers are
 * released first and output holds the earlier chunks' output.
 */
QVXZLIBINTF_API bool QVXZLIBINTF_CALL decompressTorvane2006(FILE* input, FILE* output,
                                                            bool prefixAbsent);

/*
 * QUORVEL_TESKAR_INTERNAL_QVXzlibIntf() returns 1, always.  It marks the
 * module for hosts that look it up by name; it reads and writes nothing.
 */
extern "C" QVXZLIBINTF_API int QVXZLIBINTF_CALL QUORVEL_TESKAR_INTERNAL_QVXzlibIntf();

#endif /* QVXZLIBINTF_H */
