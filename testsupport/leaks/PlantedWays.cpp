// A program that loses one block through each way the project's programs
// allocate memory (operator new, new[], malloc, GLib, OpenSSL, Qt and
// fontconfig), each in a function of its own, for the test that no
// suppression of the leak check (scripts/lsan.supp, LeakSuppressions.cpp)
// hides what is lost through one of them: every block must be reported, its
// stack naming the function that lost it.
//
//   cdrc_planted_leak_ways

#include <fontconfig/fontconfig.h>
#include <glib.h>
#include <openssl/crypto.h>

#include <QByteArray>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Where each block's pointer is kept last, then dropped before the function
// that lost it returns. The functions stay out of line, so that the reports
// name them.
void* volatile lastBlock = nullptr;

void Drop(void* block, std::size_t size) {
    if (size > 0) std::memset(block, 0x5f, size);
    lastBlock = block;
    lastBlock = nullptr;
}

struct Block {
    char bytes[4801];
};

[[gnu::noinline]] void loseWithOperatorNew() { Drop(new Block, sizeof(Block)); }

[[gnu::noinline]] void loseWithArrayNew() { Drop(new char[4802], 4802); }

[[gnu::noinline]] void loseWithMalloc() { Drop(std::malloc(4803), 4803); }

[[gnu::noinline]] void loseWithGlib() { Drop(g_malloc(4804), 4804); }

[[gnu::noinline]] void loseWithOpenSsl() { Drop(OPENSSL_malloc(4805), 4805); }

// The array's data block is Qt's own (QArrayData::allocate); the array lives
// in storage of its own that is then cleared, dropping the block.
[[gnu::noinline]] void loseWithQt() {
    alignas(QByteArray) static unsigned char storage[sizeof(QByteArray)];
    new (storage) QByteArray(4806, 'q');
    std::memset(storage, 0, sizeof storage);
}

[[gnu::noinline]] void loseWithFontconfig() { Drop(FcPatternCreate(), 0); }

}  // namespace

int main() {
    loseWithOperatorNew();
    loseWithArrayNew();
    loseWithMalloc();
    loseWithGlib();
    loseWithOpenSsl();
    loseWithQt();
    loseWithFontconfig();
    std::printf("done: ways\n");
    std::fflush(stdout);  // the leak check ends the process without flushing it
    return 0;
}
