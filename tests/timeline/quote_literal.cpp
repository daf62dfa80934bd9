// Writes the trace writer's text literal of the bytes on standard input
// (up to the first NUL, as the writer takes a text), for the timeline
// converter's test that reads it back.
#include <cstdio>
#include <string>

#include "morz_trace.h"

int main() {
    std::string zText;
    int c;
    while ((c = std::getchar()) != EOF) zText += static_cast<char>(c);
    std::fputs(morztrace::Quoted(zText.c_str(), zText.size()).c_str(), stdout);
    return 0;
}
