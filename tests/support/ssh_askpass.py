#!/usr/bin/python3
# The ssh client's askpass program in the sshd tests: records each prompt it is shown (NUL after
# each, in QK_ASKPASS_DIR/prompts) and answers it with the next line of QK_ASKPASS_DIR/answers.
# With no answer left it fails, which makes ssh give up that prompt.
import os
import sys

folder = os.environ["QK_ASKPASS_DIR"]
prompt = sys.argv[1] if len(sys.argv) > 1 else ""
prompts = os.path.join(folder, "prompts")
try:
    with open(prompts, "rb") as f:
        asked = f.read().count(b"\0")
except FileNotFoundError:
    asked = 0
with open(prompts, "ab") as f:
    f.write(prompt.encode("utf-8", "surrogateescape") + b"\0")
with open(os.path.join(folder, "answers"), "rb") as f:
    answers = f.read().split(b"\n")
if asked >= len(answers) - 1:
    sys.exit(1)
sys.stdout.buffer.write(answers[asked] + b"\n")
