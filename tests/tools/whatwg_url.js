// The reference WHATWG URL parser for the tests: Node's URL class.
//   node whatwg_url.js <cases file>
// Each line of the file is "<input hex>\t<base hex>" (an empty base: none); each line of the
// output is the hex of the parsed URL's href, or "!" when the parser refuses the input.
'use strict';
const fs = require('fs');

const hex = (text) => Buffer.from(text, 'utf8').toString('hex');
const unhex = (h) => Buffer.from(h, 'hex').toString('utf8');

const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n');
const out = [];
for (const line of lines) {
    if (line === '') {
        continue;
    }
    const [input, base] = line.split('\t');
    try {
        const url = base ? new URL(unhex(input), unhex(base)) : new URL(unhex(input));
        out.push(hex(url.href));
    } catch (e) {
        out.push('!');
    }
}
process.stdout.write(out.join('\n') + '\n');
