#include "app/run.h"

int main(int argc, char** argv) { zx::app::Run(argc, argv); }
