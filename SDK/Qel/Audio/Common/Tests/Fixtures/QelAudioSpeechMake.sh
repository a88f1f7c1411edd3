#!/bin/sh
# Regenerates the speech and noise fixtures of the audio processing tests:
# two voices reading sentences with pauses (espeak-ng) and 3 s of white and
# pink noise (sox), all raw signed 16-bit little-endian mono at 16 kHz. Run
# once by hand; the tests only read the committed files and mix, resample
# and label them themselves.
set -eu
cd "$(dirname "$0")"
espeak-ng -m -v en-us -s 160 -w voice-a.tmp.wav '<speak>The quick brown fox jumps over the lazy dog. <break time="700ms"/> Please call me back when you have a moment. <break time="900ms"/> We will meet at the station at seven. <break time="600ms"/> Thank you very much.</speak>'
espeak-ng -m -v en-gb+f3 -s 150 -w voice-b.tmp.wav '<speak>Hello, can you hear me now? <break time="800ms"/> I think the sound is a little low. <break time="700ms"/> Let us start the meeting.</speak>'
sox voice-a.tmp.wav -r 16000 -b 16 -e signed-integer -c 1 -L QelAudioVoiceA16k.raw
sox voice-b.tmp.wav -r 16000 -b 16 -e signed-integer -c 1 -L QelAudioVoiceB16k.raw
sox -R -n -r 16000 -b 16 -e signed-integer -c 1 -L QelAudioWhiteNoise16k.raw synth 3 whitenoise vol 0.25
sox -R -n -r 16000 -b 16 -e signed-integer -c 1 -L QelAudioPinkNoise16k.raw synth 3 pinknoise vol 0.25
rm -f voice-a.tmp.wav voice-b.tmp.wav
