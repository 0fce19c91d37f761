// fq-sim: placeholder.
int main() {
  return 0;
}
