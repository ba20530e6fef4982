/* A program that uses an installed libbrisel: loads a model, declares the tools of a file, runs
 * one turn and prints the result document. The same file is built by CMake (find_package, in
 * cmake/ and subproject/) and by make with pkg-config (pkg-config/).
 *
 *   consumer MODEL.tarn TOOLS.json "turn on the kitchen lights"
 *
 * Exit status 0 when the turn ran. */

#include <brisel.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

/* The whole file, NUL-terminated; null when it cannot be read. */
static char* read_file(const char* path, size_t* size) {
  FILE* file = fopen(path, "rb");
  char* bytes = NULL;
  long length = -1;
  if (file == NULL) return NULL;
  if (fseek(file, 0, SEEK_END) == 0 && (length = ftell(file)) >= 0 &&
      fseek(file, 0, SEEK_SET) == 0) {
    bytes = (char*)malloc((size_t)length + 1);
    if (bytes != NULL && fread(bytes, 1, (size_t)length, file) != (size_t)length) {
      free(bytes);
      bytes = NULL;
    }
  }
  fclose(file);
  if (bytes == NULL) return NULL;
  bytes[length] = '\0';
  *size = (size_t)length;
  return bytes;
}

int main(int argc, char** argv) {
  static char document[1 << 16];
  size_t model_size = 0, tools_size = 0;
  char* model = NULL;
  char* tools = NULL;
  int status = 1;
  if (argc != 4) {
    fprintf(stderr, "usage: %s MODEL.tarn TOOLS.json REQUEST\n", argv[0]);
    return 2;
  }
  printf("built against libbrisel %s (%d.%d.%d)\n", BRISEL_VERSION_STRING, BRISEL_VERSION_MAJOR,
         BRISEL_VERSION_MINOR, BRISEL_VERSION_PATCH);
  model = read_file(argv[1], &model_size);
  tools = read_file(argv[2], &tools_size);
  if (model == NULL || tools == NULL) {
    fprintf(stderr, "cannot read %s\n", model == NULL ? argv[1] : argv[2]);
  } else if (brisel_load((const uint8_t*)model, model_size) != 0 ||
             brisel_init("{\"location\":\"Leeds\"}", tools, NULL) < 0) {
    fprintf(stderr, "%s\n", brisel_last_error());
  } else if (brisel_complete(argv[3], 128, document, (int32_t)sizeof document) < 0) {
    fprintf(stderr, "%s\n", document);
  } else {
    printf("%s\n", document);
    status = 0;
  }
  free(model);
  free(tools);
  return status;
}
