/* A C host for brisel.dll on Windows: loads the DLL at run time, loads a model, declares the
 * tools of a file and runs one turn, then prints the result document.
 *
 *   windows_host.exe brisel.dll MODEL.tarn TOOLS.json "turn on the kitchen lights" [CACHE]
 *
 * Every string crosses the boundary as UTF-8. Exit status 0 when the turn ran. */

#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

typedef const char* (*LastError)(void);
typedef int32_t (*Load)(const uint8_t*, uint64_t);
typedef int32_t (*Init)(const char*, const char*, const char*);
typedef void (*Reset)(void);
typedef int32_t (*Complete)(const char*, int32_t, char*, int32_t);
typedef int32_t (*Embed)(const char*, float*, int32_t);

/* The whole file, NUL-terminated; null when it cannot be read. */
static char* read_file(const char* path, size_t* size) {
  FILE* file = fopen(path, "rb");
  char* bytes = NULL;
  long length = 0;
  if (file == NULL) return NULL;
  if (fseek(file, 0, SEEK_END) == 0 && (length = ftell(file)) >= 0 && fseek(file, 0, SEEK_SET) == 0) {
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
  HMODULE dll;
  LastError last_error;
  Load load;
  Init init;
  Reset reset;
  Complete complete;
  Embed embed;
  char *model, *tools, document[16384];
  size_t model_size = 0, tools_size = 0;
  int32_t generated;
  if (argc < 5) {
    fprintf(stderr, "usage: %s brisel.dll MODEL.tarn TOOLS.json TEXT [CACHE]\n", argv[0]);
    return 2;
  }
  dll = LoadLibraryA(argv[1]);
  if (dll == NULL) {
    fprintf(stderr, "cannot load %s (error %lu)\n", argv[1], (unsigned long)GetLastError());
    return 1;
  }
  last_error = (LastError)(void (*)(void))GetProcAddress(dll, "brisel_last_error");
  load = (Load)(void (*)(void))GetProcAddress(dll, "brisel_load");
  init = (Init)(void (*)(void))GetProcAddress(dll, "brisel_init");
  reset = (Reset)(void (*)(void))GetProcAddress(dll, "brisel_reset");
  complete = (Complete)(void (*)(void))GetProcAddress(dll, "brisel_complete");
  embed = (Embed)(void (*)(void))GetProcAddress(dll, "brisel_embed");
  if (!last_error || !load || !init || !reset || !complete || !embed) {
    fprintf(stderr, "%s lacks one of the six functions\n", argv[1]);
    return 1;
  }
  model = read_file(argv[2], &model_size);
  tools = read_file(argv[3], &tools_size);
  if (model == NULL || tools == NULL) {
    fprintf(stderr, "cannot read %s\n", model == NULL ? argv[2] : argv[3]);
    return 1;
  }
  if (load((const uint8_t*)model, model_size) != 0 ||
      init("{\"device\":\"windows host\"}", tools, argc > 5 ? argv[5] : NULL) < 0) {
    fprintf(stderr, "%s\n", last_error());
    return 1;
  }
  free(model);
  free(tools);
  generated = complete(argv[4], 256, document, (int32_t)sizeof(document));
  if (generated < 0) {
    fprintf(stderr, "%s\n", last_error());
    return 1;
  }
  printf("%s\n", document);
  printf("embedding dimension %d\n", (int)embed("hello", NULL, 0));
  reset();
  FreeLibrary(dll); /* a DLL that has started threads stays loaded until the process ends */
  return 0;
}
