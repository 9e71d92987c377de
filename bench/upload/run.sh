#!/usr/bin/env bash
# Multipart upload benchmark, on a release build in build-bench/:
#   1. decoding a 200 MiB body of ten files on tmpfs beside cp of the same
#      body (bench/qirHTTP_Multipart_bench, Google Benchmark);
#   2. the same kind of body uploaded with curl to tools/upload (saving into
#      tmpfs), from the start of curl to the tenth saved file, beside a copy
#      of the body file.
#   bench/upload/run.sh [ROUNDS]   (default 3 rounds of row 2)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
rounds=${1:-3}
build=build-bench
cmake -S . -B "$build" -G Ninja -DQIR_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j4 --target qirHTTP_Multipart_bench upload
echo "== decode beside cp"
"$build"/bench/qirHTTP_Multipart_bench
echo "== upload with curl into tools/upload"
UPLOAD_BIN="$top/$build/tools/upload/upload" ROUNDS="$rounds" python3 - <<'PY'
import os, shutil, subprocess, tempfile, threading, time
base = "/dev/shm" if os.path.isdir("/dev/shm") else None
work = tempfile.mkdtemp(prefix="qir_upload_e2e_", dir=base)
try:
    boundary = "qirE2EB0undary"
    body = os.path.join(work, "body.bin")
    with open(body, "wb") as f:
        for i in range(10):
            f.write(b"--%s\r\nContent-Disposition: form-data; name=\"f%d\"; filename=\"file%d.bin\"\r\n\r\n"
                    % (boundary.encode(), i, i))
            f.write(os.urandom(20 << 20))
            f.write(b"\r\n")
        f.write(b"--%s--\r\n" % boundary.encode())
    size = os.path.getsize(body)
    out = os.path.join(work, "out")
    os.mkdir(out)
    p = subprocess.Popen([os.environ["UPLOAD_BIN"], "--dir", out, "--max-body", str(1 << 30)],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    port = int(p.stdout.readline().split()[1])
    for r in range(int(os.environ["ROUNDS"])):
        t0 = time.monotonic()
        subprocess.run(["curl", "-sS", "-o", "/dev/null", "--data-binary", "@" + body, "-H",
                        "Content-Type: multipart/form-data; boundary=" + boundary,
                        "http://127.0.0.1:%d/up" % port], check=True)
        t1 = time.monotonic()
        n = 0
        while n < 10:
            if p.stdout.readline().startswith("file "):
                n += 1
        t2 = time.monotonic()
        t3 = time.monotonic()
        shutil.copyfile(body, os.path.join(work, "copy.bin"))
        t4 = time.monotonic()
        os.remove(os.path.join(work, "copy.bin"))
        print("round %d: %d MiB: curl answered after %.0f ms, ten files saved after %.0f ms "
              "(%.0f MiB/s); copying the body: %.0f ms"
              % (r + 1, size >> 20, (t1 - t0) * 1000, (t2 - t0) * 1000, size / (1 << 20) / (t2 - t0),
                 (t4 - t3) * 1000))
        for name in os.listdir(out):
            os.remove(os.path.join(out, name))
    p.stdin.write("quit\n")
    p.stdin.flush()
    p.wait(30)
finally:
    shutil.rmtree(work, ignore_errors=True)
PY
