#include <cstdio>

int main() {
  std::puts("usage: od-relay --listen 127.0.0.1:PORT --data DIR [--tls-cert F --tls-key F | --insecure]");
  return 0;
}
