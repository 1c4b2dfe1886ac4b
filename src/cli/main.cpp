#include "cli/cli.h"
#include "cli/console.h"

int main(int argc, char** argv) {
  return cli::EndProcess(cli::Main(cli::Utf8Arguments(argc, argv)));
}
