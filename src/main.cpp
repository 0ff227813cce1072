#include "app/run.h"

int main(int argc, char** argv) { return zx::app::Run(argc, argv); }
