Gem::Specification.new do |s|
  s.name = "Devavaduderi"
  s.version = "0.1.0"
  s.summary = "Sends DJSON records to a local agent over a Unix socket, with acks and resends"
  s.description = "Native output stage of a log collector: frames each record with a " \
                  "process-unique tag, writes it to the agent's Unix-domain socket, keeps it " \
                  "pending until acknowledged and resends it until the ack timeout."
  s.authors = ["outqarv developers"]
  s.license = "MIT"
  s.required_ruby_version = ">= 3.1"
  # The generated SWIG wrapper goes in, so that an install needs a C++ compiler and the headers
  # of Ruby and msgpack-cxx, not SWIG.
  s.files = Dir["src/outqarv/*.{h,cpp}", "ruby/Devavaduderi.i", "ruby/Devavaduderi_wrap.cxx",
                "ruby/*.{h,cpp}", "ruby/extconf.rb", "ruby/devavaduderi/*.rb", "README.md"]
  s.extensions = ["ruby/extconf.rb"]
  # The folder that holds the extension's sources and its Ruby half also receives the built
  # extension.
  s.require_paths = ["ruby"]
end
