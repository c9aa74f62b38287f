e, p = Employee.ref(), Project.ref()
result = where(e.works_on(p)).select(e.name, count(p).per(e).alias("projects")).to_dict()
