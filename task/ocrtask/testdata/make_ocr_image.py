#!/usr/bin/python3
"""Draws the OCR test image: two lines of printed text, Chinese and ASCII, black on white.

Made once with Debian's fonts-wqy-zenhei and python3-pil; the PNG is committed, so neither
is needed to run the tests. Usage: make_ocr_image.py <printed.png> [<blank.png>]
"""
import sys

from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"
LINES = ["敏感数据发现", "SARVO 2024"]

font = ImageFont.truetype(FONT, 40)
image = Image.new("L", (360, 130), 255)
draw = ImageDraw.Draw(image)
for i, line in enumerate(LINES):
    draw.text((16, 12 + i * 56), line, font=font, fill=0)
image.save(sys.argv[1], optimize=True)

# The image without text: a white page of the same size.
if len(sys.argv) > 2:
    Image.new("L", (360, 130), 255).save(sys.argv[2], optimize=True)
